// The program's only way to the archive server: its HTTP API under "/v1", the
// server-sent event stream and the device-link WebSocket.
//
// Thread safety: one `Client` is shared by every thread. The session token sits under a
// reader-writer lock; everything else is immutable after construction and the HTTP
// session pools connections for concurrent requests.
//
// Errors: every non-success HTTP status becomes an error carrying an `APIError` (find it
// with `base::As<APIError>(err)` or read its code with `ErrorCode(err)`). Transport
// failures are returned as they are, never retried. A context that ends interrupts a
// wait, a blocked read or a transfer at once and the context's error is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "proto/api.h"
#include "proto/record.h"

typedef struct _SoupSession SoupSession;

namespace vellumark::cloudapi {

// The error of every non-success HTTP reply.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  int64_t RetryAfterMs = 0;

  const std::string& ErrorCode() const { return Code; }
  // "cloudapi: <message> (code=<code>, http=<status>)", or without a message
  // "cloudapi: code=<code>, http=<status>".
  std::string Text() const;
};

// An error that prints `e.Text()` and carries `e`.
base::Error MakeAPIError(APIError e);
// The code of the APIError in `err`'s chain, or "" when there is none.
std::string ErrorCode(const base::Error& err);

// Builds the APIError of a reply from its status, body (at most 64 KiB are looked at)
// and "Retry-After" header value (nullptr when absent).
APIError ParseError(int status, std::string_view body, const char* retry_after);

// A source of bytes for streamed uploads.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to `buf.size()` bytes; 0 means the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A sink for streamed downloads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(base::ByteView chunk) = 0;
};

// Collects a download in memory.
class BufferWriter : public Writer {
 public:
  base::Status Write(base::ByteView chunk) override {
    data.insert(data.end(), chunk.begin(), chunk.end());
    return base::Ok();
  }
  base::Bytes data;
};

// An open device-link WebSocket. The caller owns it; reads and writes may happen on two
// threads at once (one reader, writers serialised by the caller).
class DeviceLink {
 public:
  struct Message {
    bool Text = true;
    std::string Data;
  };
  virtual ~DeviceLink() = default;
  // The next message; blocks until one arrives, the connection ends ("cloudapi:
  // device-link closed ...") or the context ends (its error).
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  // Sends one text frame.
  virtual base::Status WriteText(const base::Context& ctx, std::string_view text) = 0;
  // Closes the connection (with a closing handshake of at most 2 seconds). Idempotent.
  virtual void Close() = 0;
};

struct HeadResult {
  int64_t Size = 0;
  bool Present = false;
};

struct FaviconResult {
  base::Bytes Data;
  std::string ContentType;
};

// Waits for a duration or until the context ends; returns the context's error then.
using SleepFunc = std::function<base::Status(const base::Context&, std::chrono::milliseconds)>;

class Client {
 public:
  using Option = std::function<void(Client&)>;
  // Replaces the wait between retries of a 429 reply (tests).
  static Option WithSleep(SleepFunc sleep);

  // `base_url` is the server address without "/v1" ("http://127.0.0.1:8080"); a
  // trailing "/" is removed. Options are applied in order.
  static base::Result<std::unique_ptr<Client>> New(std::string base_url,
                                                   std::vector<Option> options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_; }
  void SetSessionToken(std::string token);
  std::string SessionToken() const;
  // The id of this device, sent with every login (empty: none is sent), so that the
  // server can bind the session to the device and refuse a device that was removed.
  void SetDeviceID(std::string id);
  std::string DeviceID() const;
  // Called with the token of a request that carried one and was answered 401 (the
  // session ended on the server: expired, or ended by another device), on the thread
  // that sent it and before the caller sees the error. It must not block nor call back
  // into this client on that thread. Empty: nobody is told.
  using RefusedFunc = std::function<void(const std::string& token)>;
  void SetSessionRefusedFunc(RefusedFunc fn);

  base::Result<proto::SaltResponse> FetchSalt(const base::Context& ctx, std::string_view username);
  // Keeps the returned session token.
  base::Result<proto::RegisterResponse> Register(const base::Context& ctx,
                                                 const proto::RegisterRequest& req);
  // `auth_secret` is Base64. Keeps the returned session token.
  base::Result<proto::LoginResponse> Login(const base::Context& ctx, std::string_view username,
                                           std::string_view auth_secret);
  base::Result<std::vector<proto::WrappedADK>> GetWraps(const base::Context& ctx);
  // `blob` is Base64.
  base::Status PutWrap(const base::Context& ctx, std::string_view factor_tag,
                       std::string_view blob);
  base::Result<proto::RecoverResponse> Recover(const base::Context& ctx, std::string_view username);
  base::Status ResetCredentials(const base::Context& ctx, const proto::ResetRequest& req);
  // Changes the password with the session (the old auth secret proves the old one);
  // every session of the archive ends and the returned one is kept.
  base::Status ChangeCredentials(const base::Context& ctx,
                                 const proto::ChangeCredentialsRequest& req);
  // Removes another device from the archive: it is refused from now on, its wrap is
  // deleted and its sessions end.
  base::Status RemoveDevice(const base::Context& ctx, std::string_view device_id);
  // Ends the session on the server and forgets its token (also when the server could
  // not be told). Without a session it does nothing.
  base::Status Logout(const base::Context& ctx);
  base::Result<proto::UsageResponse> GetUsage(const base::Context& ctx);
  base::Result<proto::EntitlementEnvelope> GetEntitlement(const base::Context& ctx);

  // Appends after `expected_prev_seq` (the head check is always on); returns the
  // assigned sequence numbers. A stale head fails with code "seq_mismatch".
  base::Result<std::vector<uint64_t>> AppendLog(const base::Context& ctx,
                                                const std::vector<proto::RecordEnvelope>& records,
                                                uint64_t expected_prev_seq);
  base::Result<proto::LogPullResponse> PullLog(const base::Context& ctx, uint64_t since);

  // Uploads stream `size` bytes from `body` with that Content-Length.
  base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx, std::string_view id,
                                                   Reader& body, int64_t size);
  base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx, std::string_view id,
                                                   base::ByteView body);
  base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx, std::string_view id,
                                                 Reader& body, int64_t size);
  base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx, std::string_view id,
                                                 base::ByteView body);
  // Many small objects in one request (each at most a few hundred KiB, all of them
  // within proto::kMaxBatchUploadBody and proto::kMaxBatchObjects); the server makes
  // them durable together and answers each one's result, in order. A server without
  // the route answers 404 (APIError).
  struct BatchObject {
    std::string_view ID;
    base::ByteView Body;
  };
  base::Result<std::vector<proto::UploadResponse>> UploadObjects(
      const base::Context& ctx, std::span<const BatchObject> objects);
  // Deletes many objects or files in few requests (proto::kMaxDeleteIDs each); absent
  // ones count as deleted.
  base::Status DeleteObjects(const base::Context& ctx, std::span<const std::string> ids);
  base::Status DeleteFiles(const base::Context& ctx, std::span<const std::string> ids);
  // Downloads stream the body into `out`; a write error is returned as it is.
  base::Status GetObject(const base::Context& ctx, std::string_view id, Writer& out);
  base::Status GetFile(const base::Context& ctx, std::string_view id, Writer& out);
  base::Result<HeadResult> HeadObject(const base::Context& ctx, std::string_view id);
  base::Result<HeadResult> HeadFile(const base::Context& ctx, std::string_view id);
  // An absent object counts as deleted.
  base::Status DeleteObject(const base::Context& ctx, std::string_view id);
  base::Status DeleteFile(const base::Context& ctx, std::string_view id);

  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                    const proto::SnapshotRequest& meta,
                                                    Reader& body, int64_t size);
  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                    const proto::SnapshotRequest& meta,
                                                    base::ByteView body);
  // Checks the meta header before the body is copied into `out`. No snapshot: an
  // APIError with code "not_found".
  base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& ctx, Writer& out);

  // Calls `handler` on this thread with each event until the stream ends. Returns no
  // error when the context ended; "cloudapi: events stream closed by server" when the
  // server closed it.
  base::Status SubscribeEvents(const base::Context& ctx,
                               const std::function<void(const proto::EventEnvelope&)>& handler);

  // Names the domain to the server: the program uses FaviconSet instead.
  base::Result<FaviconResult> Favicon(const base::Context& ctx, std::string_view domain);
  // The server's whole icon set (GET /archive/favicons), by lower-case domain: looked up
  // on this device, so that no correspondent's domain reaches the server. Icons of a
  // type that is not an image are left out.
  base::Result<std::map<std::string, FaviconResult>> FaviconSet(const base::Context& ctx);

  // Opens the device-link WebSocket, authorised by the current session token.
  base::Result<std::unique_ptr<DeviceLink>> DeviceLinkWS(const base::Context& ctx);
  // The device-link address ("ws://" or "wss://").
  std::string DeviceLinkURL() const;

  struct Call;

 private:
  explicit Client(std::string base_url);

  base::Status CallJSON(const base::Context& ctx, const char* method, const std::string& path,
                        const std::string* body, std::string* reply);
  base::Result<proto::UploadResponse> Upload(const base::Context& ctx, const std::string& path,
                                             Reader* reader, base::ByteView bytes, int64_t size);
  base::Status Download(const base::Context& ctx, const std::string& path, Writer& out);
  base::Result<HeadResult> Head(const base::Context& ctx, const std::string& path);
  base::Status Delete(const base::Context& ctx, const std::string& path);
  base::Status DeleteMany(const base::Context& ctx, std::string kind,
                          std::span<const std::string> ids);
  base::Result<proto::SnapshotResponse> PutSnapshotImpl(const base::Context& ctx,
                                                        const proto::SnapshotRequest& meta,
                                                        Reader* reader, base::ByteView bytes,
                                                        int64_t size);

  std::string base_;
  SoupSession* session_ = nullptr;
  int retry_limit_ = 4;
  SleepFunc sleep_;
  mutable std::shared_mutex mu_;
  std::string token_;      // guarded by mu_
  std::string device_id_;  // guarded by mu_
  RefusedFunc refused_;    // guarded by mu_

  RefusedFunc refusedFunc() const;
};

}  // namespace vellumark::cloudapi
