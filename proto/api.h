// Wire types of the archive server's HTTP API (under "/v1"), its error body, the event
// stream and the device-link socket, with their JSON forms.
//
// Byte values travel as standard padded Base64 text and are kept here as that text;
// the sender encodes and the receiver decodes them where they are used.
//
// Every type has `ToJSON` (an object with the wire keys, in the order listed) and
// `FromJSON` (reads those keys; a missing key or null leaves the field as it is; a value
// of the wrong type or out of the field's range is an error "proto: <key>: ...").
// `Encode` and `Decode` do the same from and to JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "proto/record.h"

namespace vellumark::proto {

// The error body of every failed request: `message` is omitted when empty and
// `retry_after_ms` when 0.
struct ErrorBody {
  std::string Code;
  std::string Message;
  int64_t RetryAfterMs = 0;
  bool operator==(const ErrorBody&) const = default;
};

// Argon2id parameters of an archive.
struct KDFParams {
  uint8_t Version = 0;
  uint32_t TimeCost = 0;
  uint32_t MemoryKiB = 0;
  uint8_t Parallelism = 0;
  uint32_t KeyLen = 0;
  bool operator==(const KDFParams&) const = default;
};

// One wrap of the archive data key. `Blob` is the Base64 text of the wrap blob.
struct WrappedADK {
  std::string FactorTag;
  std::string Blob;
  bool operator==(const WrappedADK&) const = default;
};

struct SaltRequest {
  std::string Username;
};

struct SaltResponse {
  std::string Salt;  // Base64
  KDFParams KDF;     // key "kdf_params"
};

struct RegisterRequest {
  std::string Username;
  std::string Salt;  // Base64
  KDFParams KDF;
  std::string AuthSecret;  // Base64
  std::vector<WrappedADK> Wraps;
  // Base64 of the value derived from the recovery phrase's key that a password reset
  // must present; the server keeps only a salted hash of it.
  std::string PhraseVerifier;
};

struct RegisterResponse {
  std::string ArchiveID;
  std::string SessionToken;
};

// `device_id` (omitted when empty) names the device that signs in, so that the server
// can refuse a removed device and end its sessions.
struct LoginRequest {
  std::string Username;
  std::string AuthSecret;  // Base64
  std::string DeviceID;
};

// Which wraps an archive holds, without their blobs.
struct WrapsManifest {
  bool HasPassword = false;
  bool HasPhrase = false;
  std::vector<std::string> DeviceIDs;
};

// The archive's entitlement document: `Payload` is the Base64 text of a JSON object with
// at least `max_file_bytes`; `Signature` (Base64) is the server's signature over the
// decoded payload bytes.
struct EntitlementEnvelope {
  std::string Payload;
  std::string Signature;
};

struct LoginResponse {
  std::string SessionToken;
  std::string ArchiveID;
  WrapsManifest Wraps;
  EntitlementEnvelope Entitlement;
};

struct WrapsResponse {
  std::vector<WrappedADK> Wraps;
};

struct RecoverRequest {
  std::string Username;
};

struct RecoverResponse {
  std::string RecoveryToken;
  std::vector<WrappedADK> Wraps;
};

struct ResetRequest {
  std::string RecoveryToken;
  std::string Salt;  // Base64
  KDFParams KDF;
  std::string AuthSecret;  // Base64
  std::vector<WrappedADK> Wraps;
  std::string PhraseVerifier;  // Base64, as sent at registration
};

// A password change with a session: the current auth secret proves the old password;
// the new salt, parameters, auth secret and the one "password" wrap replace the old.
struct ChangeCredentialsRequest {
  std::string OldAuthSecret;  // Base64
  std::string Salt;           // Base64
  KDFParams KDF;
  std::string AuthSecret;  // Base64
  std::vector<WrappedADK> Wraps;
  std::string DeviceID;  // the device making the change; its new session is bound to it
};

struct ChangeCredentialsResponse {
  std::string SessionToken;
};

// `archive_created_at` (Unix seconds, omitted when 0) is when the archive was registered.
struct UsageResponse {
  int64_t StoredBytes = 0;
  int64_t QuotaBytes = 0;
  int64_t ArchiveCreatedAt = 0;
};

// `check_head` is omitted when false and `expected_prev_seq` when 0.
struct LogAppendRequest {
  std::vector<RecordEnvelope> Records;
  bool CheckHead = false;
  uint64_t ExpectedPrevSeq = 0;
};

struct LogAppendResponse {
  std::vector<uint64_t> AssignedSeq;
};

// A served record whose byte fields are not Base64: a corrupt or forged record, which
// the reader must treat as failing verification, not as a transport error.
struct UndecodableRecord {
  uint64_t Seq = 0;
  std::string Cause;  // the decoding error's text
};

// When a record cannot be decoded, `Records` ends before it and `Undecodable` names it.
struct LogPullResponse {
  std::vector<RecordEnvelope> Records;
  uint64_t HighWater = 0;
  std::optional<UndecodableRecord> Undecodable;  // never sent; set only by decoding
};

struct UploadResponse {
  bool Stored = false;
  int64_t Size = 0;
  bool operator==(const UploadResponse&) const = default;
};

// Many small objects in one request (POST /archive/objects): the body is, for each
// object in turn, a line "<id> <size>\n" and then its <size> bytes of ciphertext. The
// reply gives each object's result in the order they were sent. The server makes all
// of them durable together before it answers.
struct BatchUploadResponse {
  std::vector<UploadResponse> Results;
};
inline constexpr int64_t kMaxBatchUploadBody = int64_t{16} << 20;
inline constexpr size_t kMaxBatchObjects = 512;

// Objects or files deleted in one request (POST /archive/deletions): `kind` "object"
// or "file"; ids already gone count as deleted.
struct DeleteRequest {
  std::string Kind;
  std::vector<std::string> IDs;
};
inline constexpr size_t kMaxDeleteIDs = 4096;

// The snapshot meta, carried as Base64 of this JSON in the header "X-Snapshot-Meta".
// Hashes and the signature are Base64 texts.
struct SnapshotRequest {
  uint64_t SupersedesThroughSeq = 0;
  std::string LastLogHash;
  std::string BodyHash;
  std::string SnapshotUUID;
  std::string CreatedDeviceID;
  std::string DeviceSignature;
  bool operator==(const SnapshotRequest&) const = default;
};

struct SnapshotResponse {
  uint64_t AcceptedSeq = 0;
};

// One server-sent event: something changed in the archive (`Event` "log_appended" with
// `Seq` the highest sequence number of the appended batch).
struct EventEnvelope {
  std::string ArchiveID;
  std::string Event;
  uint64_t Seq = 0;
  bool operator==(const EventEnvelope&) const = default;
};

// One device-link message (a WebSocket text frame). Every key but "type" is omitted when
// empty or false.
struct DeviceLinkMsg {
  std::string Type;
  std::string RequestID;
  std::string DeviceID;
  std::string SigningPub;
  std::string Name;
  bool Approved = false;
  std::string TrustAnchor;
  bool operator==(const DeviceLinkMsg&) const = default;
};

// Header that carries the snapshot meta.
inline constexpr std::string_view kSnapshotMetaHeader = "X-Snapshot-Meta";
// Event name of a log append.
inline constexpr std::string_view kEventLogAppended = "log_appended";

base::OrderedJson ToJSON(const ErrorBody& v);
base::OrderedJson ToJSON(const KDFParams& v);
base::OrderedJson ToJSON(const WrappedADK& v);
base::OrderedJson ToJSON(const SaltRequest& v);
base::OrderedJson ToJSON(const SaltResponse& v);
base::OrderedJson ToJSON(const RegisterRequest& v);
base::OrderedJson ToJSON(const RegisterResponse& v);
base::OrderedJson ToJSON(const LoginRequest& v);
base::OrderedJson ToJSON(const WrapsManifest& v);
base::OrderedJson ToJSON(const EntitlementEnvelope& v);
base::OrderedJson ToJSON(const LoginResponse& v);
base::OrderedJson ToJSON(const WrapsResponse& v);
base::OrderedJson ToJSON(const RecoverRequest& v);
base::OrderedJson ToJSON(const RecoverResponse& v);
base::OrderedJson ToJSON(const ResetRequest& v);
base::OrderedJson ToJSON(const ChangeCredentialsRequest& v);
base::OrderedJson ToJSON(const ChangeCredentialsResponse& v);
base::OrderedJson ToJSON(const UsageResponse& v);
base::OrderedJson ToJSON(const LogAppendRequest& v);
base::OrderedJson ToJSON(const LogAppendResponse& v);
base::OrderedJson ToJSON(const LogPullResponse& v);
base::OrderedJson ToJSON(const UploadResponse& v);
base::OrderedJson ToJSON(const BatchUploadResponse& v);
base::OrderedJson ToJSON(const DeleteRequest& v);
base::OrderedJson ToJSON(const SnapshotRequest& v);
base::OrderedJson ToJSON(const SnapshotResponse& v);
base::OrderedJson ToJSON(const EventEnvelope& v);
base::OrderedJson ToJSON(const DeviceLinkMsg& v);

base::Status FromJSON(const base::Json& j, ErrorBody* out);
base::Status FromJSON(const base::Json& j, KDFParams* out);
base::Status FromJSON(const base::Json& j, WrappedADK* out);
base::Status FromJSON(const base::Json& j, SaltRequest* out);
base::Status FromJSON(const base::Json& j, SaltResponse* out);
base::Status FromJSON(const base::Json& j, RegisterRequest* out);
base::Status FromJSON(const base::Json& j, RegisterResponse* out);
base::Status FromJSON(const base::Json& j, LoginRequest* out);
base::Status FromJSON(const base::Json& j, WrapsManifest* out);
base::Status FromJSON(const base::Json& j, EntitlementEnvelope* out);
base::Status FromJSON(const base::Json& j, LoginResponse* out);
base::Status FromJSON(const base::Json& j, WrapsResponse* out);
base::Status FromJSON(const base::Json& j, RecoverRequest* out);
base::Status FromJSON(const base::Json& j, RecoverResponse* out);
base::Status FromJSON(const base::Json& j, ResetRequest* out);
base::Status FromJSON(const base::Json& j, ChangeCredentialsRequest* out);
base::Status FromJSON(const base::Json& j, ChangeCredentialsResponse* out);
base::Status FromJSON(const base::Json& j, UsageResponse* out);
base::Status FromJSON(const base::Json& j, LogAppendRequest* out);
base::Status FromJSON(const base::Json& j, LogAppendResponse* out);
base::Status FromJSON(const base::Json& j, LogPullResponse* out);
base::Status FromJSON(const base::Json& j, UploadResponse* out);
base::Status FromJSON(const base::Json& j, BatchUploadResponse* out);
base::Status FromJSON(const base::Json& j, DeleteRequest* out);
base::Status FromJSON(const base::Json& j, SnapshotRequest* out);
base::Status FromJSON(const base::Json& j, SnapshotResponse* out);
base::Status FromJSON(const base::Json& j, EventEnvelope* out);
base::Status FromJSON(const base::Json& j, DeviceLinkMsg* out);

// The wire form of one change-log record (all eight keys, byte fields as Base64), and
// back. Reading requires every byte field to be valid Base64.
base::OrderedJson RecordEnvelopeToJSON(const RecordEnvelope& v);
base::Status RecordEnvelopeFromJSON(const base::Json& j, RecordEnvelope* out);

template <typename T>
std::string Encode(const T& v) {
  return base::EncodeJSON(ToJSON(v));
}

// Parses JSON text into T. Errors: "json: ..." for bad JSON, "proto: ..." for a bad
// shape (a top-level value other than an object or null is one).
template <typename T>
base::Result<T> Decode(std::string_view text) {
  auto j = VL_TRY(base::ParseJSON(text));
  T v;
  VL_TRY(FromJSON(j, &v));
  return v;
}

// The most records a log page may hold; a longer page is refused by its reader.
inline constexpr size_t kMaxPullRecords = 4096;

// A log page is decoded record by record as the text is parsed: the parsed form of one
// record at a time, never of the whole reply (whose parsed form would be many times the
// size of its text). The same results as the generic form, except that decoding stops
// after kMaxPullRecords + 1 records: such a page is refused anyway, so the rest is not
// read (and `HighWater` is then 0).
template <>
base::Result<LogPullResponse> Decode<LogPullResponse>(std::string_view text);

}  // namespace vellumark::proto
