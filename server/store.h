// Durable storage of the archive server: accounts, sessions, wraps, recovery tokens,
// the change log, the index of stored bodies and each archive's usage, behind one
// interface with two implementations:
//   - `SQLiteStore` (sqlite_store.h): one SQLite database and a folder of bodies under
//     the data folder, for a server that is the only process on its data;
//   - `PgStore` (pg_store.h): a PostgreSQL database and a body store (`Bodies`) that
//     every server process sharing the database reaches, for several processes behind
//     a load balancer.
//
// Contract shared by both (the server's tests run against each):
//   - Every method that returns success has made its change durable: the transaction
//     is committed and synced, and a stored body was written to a temporary file,
//     synced and moved into place before the row that announces it was committed. A row
//     is the only proof that a body exists.
//   - The head check of AppendLog and the quota checks hold across every process that
//     shares the store: two racing appends with the same expected head get exactly one
//     winner, and sequences stay contiguous.
//   - All methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "proto/api.h"
#include "server/ratelimit.h"

namespace vellumark::server {

inline constexpr base::Sentinel ErrUserExists{"server: user name already registered"};
inline constexpr base::Sentinel ErrSeqMismatch{"server: log head moved"};
inline constexpr base::Sentinel ErrQuota{"server: archive quota exceeded"};
inline constexpr base::Sentinel ErrBadToken{"server: invalid or expired token"};
inline constexpr base::Sentinel ErrBadVerifier{"server: recovery phrase not proven"};

// The stored credentials of one archive. `Salt` is the Base64 text the client sent;
// `AuthHash` is SHA-256 over `AuthSalt` followed by the decoded auth secret, and
// `PhraseHash` the same over `PhraseSalt` and the phrase verifier (both empty for an
// archive registered before verifiers were kept).
struct Account {
  std::string ArchiveID;
  std::string Username;
  std::string Salt;
  proto::KDFParams KDF;
  base::Bytes AuthSalt;
  base::Bytes AuthHash;
  base::Bytes PhraseSalt;
  base::Bytes PhraseHash;
};

// Kinds of stored bodies.
enum class BlobKind { kObject, kFile, kSnapshot };

struct LogPage {
  std::vector<std::string> Records;  // JSON text of each envelope, in sequence order
  uint64_t HighWater = 0;
};

// A stored body as the server serves it: a local file of `Size` bytes.
struct StoredBody {
  std::string Path;
  int64_t Size = 0;
};

struct SnapshotInfo {
  std::string Meta;  // the header text exactly as received
  std::string Path;  // body file
  int64_t Size = 0;
};

// A notice from one server process to the others sharing its store: an append to a
// log ("log", `Data` the last sequence number) or a device-link message to relay
// ("relay", `Data` the message text).
struct Notice {
  std::string Topic;
  std::string Archive;
  std::string Data;
};

class Store {
 public:
  virtual ~Store() = default;

  // The server's 32-byte secret (fake salts, entitlement signing), made on first use
  // and the same for every process sharing the store.
  virtual base::Result<base::Bytes> Secret() = 0;

  // A fresh temporary path, on the same file system as the stored bodies, for an upload
  // being received.
  virtual std::string TempPath() = 0;

  virtual base::Result<std::optional<Account>> AccountByUsername(std::string_view username) = 0;
  // Creates the account with its wraps and a first session. ErrUserExists when the
  // name is taken.
  virtual base::Status CreateAccount(const Account& account,
                                     const std::vector<proto::WrappedADK>& wraps,
                                     base::ByteView session_hash, int64_t session_expires) = 0;

  virtual base::Status CreateSession(std::string_view archive_id, base::ByteView token_hash,
                                     int64_t expires) = 0;
  // The archive of a live session (expiry after `now`), or ErrBadToken. A session used
  // when less than `ttl - 1 day` remains is extended to `now + ttl`.
  virtual base::Result<std::string> SessionArchive(base::ByteView token_hash, int64_t now,
                                                   int64_t ttl) = 0;
  // Whether the session is still live, without extending it.
  virtual base::Result<bool> SessionLive(base::ByteView token_hash, int64_t now) = 0;
  // Ends one session; ending an unknown one is not an error.
  virtual base::Status DeleteSession(base::ByteView token_hash) = 0;

  virtual base::Result<std::vector<proto::WrappedADK>> Wraps(std::string_view archive_id) = 0;
  // Inserts or replaces the wrap with the same factor tag.
  virtual base::Status PutWrap(std::string_view archive_id, const proto::WrappedADK& wrap) = 0;

  // Devices. A session may be bound to the device that signed in (`SetSessionDevice`);
  // removing a device (`RevokeDevice`) in one transaction marks its id revoked for the
  // archive, deletes its "device:" wrap and ends every session bound to it. A revoked id
  // stays revoked.
  virtual base::Status SetSessionDevice(std::string_view archive_id, base::ByteView token_hash,
                                        std::string_view device_id) = 0;
  virtual base::Status RevokeDevice(std::string_view archive_id, std::string_view device_id) = 0;
  virtual base::Result<std::vector<std::string>> RevokedDevices(std::string_view archive_id) = 0;
  // The device a session is bound to, empty when none.
  virtual base::Result<std::string> SessionDevice(base::ByteView token_hash) = 0;

  // A password change with a session: when `proven` accepts the account's stored auth
  // salt and hash, replaces the salt, KDF parameters, auth hash and "password" wrap,
  // ends every session of the archive and creates the session `session_hash` (bound to
  // `device_id` when not empty), all in one transaction. ErrBadToken (nothing changed)
  // when `proven` refuses.
  virtual base::Status ChangeCredentials(
      std::string_view archive_id, const Account& creds, const proto::WrappedADK& password_wrap,
      const std::function<bool(base::ByteView auth_salt, base::ByteView auth_hash)>& proven,
      base::ByteView session_hash, int64_t session_expires, std::string_view device_id) = 0;

  virtual base::Status CreateRecoveryToken(std::string_view archive_id, base::ByteView token_hash,
                                           int64_t expires) = 0;
  // Consumes a live recovery token and, in the same transaction, replaces the archive's
  // salt, KDF parameters, auth hash and "password" wrap and ends every session of the
  // archive. ErrBadToken when the token is unknown, used or expired; ErrBadVerifier
  // (nothing changed, the token kept) when `proven` returns false for the account's
  // stored phrase salt and hash, or when the token belongs to no archive (one handed
  // out for an unknown name). A token is consumed at most once, whichever process is
  // asked.
  virtual base::Status ResetCredentials(
      base::ByteView token_hash, int64_t now, const Account& creds,
      const proto::WrappedADK& password_wrap,
      const std::function<bool(base::ByteView phrase_salt, base::ByteView phrase_hash)>&
          proven) = 0;

  // Appends `records` (envelope objects; their "seq" is replaced) after the current head
  // with contiguous sequence numbers. With `check_head`, the head must equal
  // `expected_prev_seq`, else ErrSeqMismatch and nothing is written. ErrQuota when the
  // records that add data would take the archive past `quota` bytes (0: no limit);
  // records that only remove things (see `RemovesOnly`) may go past it by a headroom,
  // so that a full archive can always be emptied. The other processes sharing the
  // store get a "log" notice.
  virtual base::Result<std::vector<uint64_t>> AppendLog(std::string_view archive_id,
                                                        std::vector<base::Json> records,
                                                        bool check_head, uint64_t expected_prev_seq,
                                                        int64_t quota) = 0;
  virtual base::Result<LogPage> PullLog(std::string_view archive_id, uint64_t since, int limit) = 0;
  virtual base::Result<uint64_t> LogHead(std::string_view archive_id) = 0;

  virtual base::Result<int64_t> StoredBytes(std::string_view archive_id) = 0;
  // When the archive was registered (Unix seconds); 0 for an unknown archive.
  virtual base::Result<int64_t> ArchiveCreatedAt(std::string_view archive_id) = 0;

  // The stored body of (kind, id), or nullopt when absent.
  virtual base::Result<std::optional<StoredBody>> Body(std::string_view archive_id, BlobKind kind,
                                                       std::string_view id) = 0;
  // Moves the synced temporary file into place as the body of (kind, id) unless one is
  // already stored; returns whether it was stored and the stored size. The temporary
  // file is gone afterwards either way. ErrQuota as for AppendLog.
  struct CommitResult {
    bool Stored = false;
    int64_t Size = 0;
  };
  virtual base::Result<CommitResult> CommitBlob(std::string_view archive_id, BlobKind kind,
                                                std::string_view id, const std::string& temp_path,
                                                int64_t size, int64_t quota) = 0;
  // CommitBlob for many bodies whose temporary files need not be synced yet: what a
  // group of uploads finishing together shares (CommitGroup). Each item gets its own
  // result (stored, already there, or ErrQuota); a failure of the group as a whole is
  // returned and leaves the items' results unset. The temporary files are gone
  // afterwards either way. The default syncs the files together and commits them one by
  // one; a store may make one transaction cover the group.
  struct BlobCommit {
    std::string ArchiveID;
    BlobKind Kind = BlobKind::kObject;
    std::string ID;
    std::string TempPath;
    int64_t Size = 0;
    int64_t Quota = 0;
    base::Result<CommitResult> Result = base::Fail(base::Error::New("server: not committed"));
  };
  virtual base::Status CommitBlobs(std::span<BlobCommit> items);
  // Removes a stored body; false when there was none.
  virtual base::Result<bool> DeleteBlob(std::string_view archive_id, BlobKind kind,
                                        std::string_view id) = 0;
  // Removes the stored bodies of these ids; those already gone are passed over. The
  // default deletes them one by one; a store may use one transaction.
  virtual base::Status DeleteBlobs(std::string_view archive_id, BlobKind kind,
                                   std::span<const std::string> ids);

  virtual base::Result<std::optional<SnapshotInfo>> Snapshot(std::string_view archive_id) = 0;
  // Replaces the archive's snapshot with the synced temporary body and its meta.
  virtual base::Status PutSnapshot(std::string_view archive_id, const std::string& meta,
                                   const std::string& temp_path, int64_t size, int64_t quota) = 0;

  // A request limit (see `Limiter`) that holds for every process sharing the store:
  // kept in this process for SQLite, in the database for PostgreSQL. `name` keeps the
  // keys of different limits apart.
  virtual std::unique_ptr<Limiter> NewLimiter(const std::string& name, int burst,
                                              double per_minute);

  // Sends a notice to the other processes sharing the store (none for SQLite).
  virtual base::Status Announce(const Notice& notice) = 0;
  // Sets the function called, on a thread of the store's, with each notice from another
  // process. Set once, before requests are served; the store stops calling it when it
  // is destroyed.
  virtual void OnNotice(std::function<void(const Notice&)> fn) = 0;
};

// Where the store lives: `url` empty or "sqlite" for the SQLite store in `data_dir`,
// "postgres://..." or "postgresql://..." (any libpq connection URI) for PostgreSQL
// with bodies under `blobs_dir`. `connections` bounds the PostgreSQL connections.
struct StoreConfig {
  std::string URL;
  std::string DataDir;
  std::string BlobsDir;
  int Connections = 4;
};
base::Result<std::unique_ptr<Store>> OpenStore(const StoreConfig& config);
// Whether `url` names a PostgreSQL database.
bool IsPostgresURL(std::string_view url);

// Whether a record with this operation only removes things (deletions, purges,
// revocations, removals), so that it is accepted even when the archive is full as long
// as its text stays within kMaxRemovalRecordBytes.
bool RemovesOnly(std::string_view op);
inline constexpr size_t kMaxRemovalRecordBytes = 4096;
// How far past its quota removal records may take an archive.
int64_t RemovalHeadroom(int64_t quota);
// The text stored for each record (its "seq" set), and the bytes it adds to the usage
// and of those the bytes of records that add data, as both stores count them.
struct PreparedRecords {
  std::vector<std::string> Texts;
  int64_t Total = 0;
  int64_t Adding = 0;
};
PreparedRecords PrepareRecords(std::vector<base::Json>& records, uint64_t head);
// Whether appending `p` to an archive using `used` of `quota` bytes is refused.
bool OverQuota(const PreparedRecords& p, int64_t used, int64_t quota);

// Durability helpers for files written by the server.
// Writes `data` to `path` through a synced temporary file and a rename (mode 0600).
base::Status WriteFileAtomic(const std::string& path, base::ByteView data);
// fsync of an open descriptor and of a folder.
base::Status SyncFd(int fd, const std::string& what);
base::Status SyncDir(const std::string& dir);
// fdatasync of each of the files (their data and size, which is all a new body needs
// before its rename is made durable by a sync of its folder).
base::Status SyncFiles(std::span<const std::string> paths);

}  // namespace vellumark::server
