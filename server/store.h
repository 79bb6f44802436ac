// Durable storage of the archive server: accounts, sessions, wraps, recovery tokens and
// the change log in one SQLite database (WAL, synchronous=FULL), objects, files and
// snapshot bodies as files under the data folder.
//
// Every method that returns success has made its change durable: the database
// transaction is committed with its WAL frame synced, and a stored body was written to
// a temporary name, synced, renamed into place and its folder synced before the row
// that announces it is committed. A row is the only proof that a body exists; a body
// file without a row (left by a crash) is overwritten by the next upload of its id.
//
// Thread safety: all methods may be called from any thread; writes are serialised on
// one connection, session look-ups run on a second, read-only connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "proto/api.h"

struct sqlite3;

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

struct SnapshotInfo {
  std::string Meta;  // the header text exactly as received
  std::string Path;  // body file
  int64_t Size = 0;
};

class Store {
 public:
  // Opens (creating when absent) the database and folders under `data_dir`, and
  // removes temporary files left by an earlier process.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A fresh temporary path on the same file system as the stored bodies.
  std::string TempPath() const;

  base::Result<std::optional<Account>> AccountByUsername(std::string_view username);
  // Creates the account with its wraps and a first session. ErrUserExists when the
  // name is taken.
  base::Status CreateAccount(const Account& account, const std::vector<proto::WrappedADK>& wraps,
                             base::ByteView session_hash, int64_t session_expires);

  base::Status CreateSession(std::string_view archive_id, base::ByteView token_hash,
                             int64_t expires);
  // The archive of a live session (expiry after `now`), or ErrBadToken. A session used
  // when less than `ttl - refresh_slack` remains is extended to `now + ttl`.
  base::Result<std::string> SessionArchive(base::ByteView token_hash, int64_t now, int64_t ttl);
  // Whether the session is still live, without extending it.
  base::Result<bool> SessionLive(base::ByteView token_hash, int64_t now);
  // Ends one session; ending an unknown one is not an error.
  base::Status DeleteSession(base::ByteView token_hash);

  base::Result<std::vector<proto::WrappedADK>> Wraps(std::string_view archive_id);
  // Inserts or replaces the wrap with the same factor tag.
  base::Status PutWrap(std::string_view archive_id, const proto::WrappedADK& wrap);

  base::Status CreateRecoveryToken(std::string_view archive_id, base::ByteView token_hash,
                                   int64_t expires);
  // Consumes a live recovery token and, in the same transaction, replaces the archive's
  // salt, KDF parameters, auth hash and "password" wrap and ends every session of the
  // archive. ErrBadToken when the token is unknown, used or expired; ErrBadVerifier
  // (nothing changed, the token kept) when `proven` returns false for the account's
  // stored phrase salt and hash.
  base::Status ResetCredentials(
      base::ByteView token_hash, int64_t now, const Account& creds,
      const proto::WrappedADK& password_wrap,
      const std::function<bool(base::ByteView phrase_salt, base::ByteView phrase_hash)>& proven);

  // Appends `records` (envelope objects; their "seq" is replaced) after the current head
  // with contiguous sequence numbers. With `check_head`, the head must equal
  // `expected_prev_seq`, else ErrSeqMismatch and nothing is written. ErrQuota when the
  // records that add data would take the archive past `quota` bytes (0: no limit);
  // records that only remove things (see `RemovesOnly`) may go past it by a headroom,
  // so that a full archive can always be emptied.
  base::Result<std::vector<uint64_t>> AppendLog(std::string_view archive_id,
                                                std::vector<base::Json> records, bool check_head,
                                                uint64_t expected_prev_seq, int64_t quota);
  base::Result<LogPage> PullLog(std::string_view archive_id, uint64_t since, int limit);
  base::Result<uint64_t> LogHead(std::string_view archive_id);

  base::Result<int64_t> StoredBytes(std::string_view archive_id);

  // Size of a stored body, or nullopt when absent.
  base::Result<std::optional<int64_t>> BlobSize(std::string_view archive_id, BlobKind kind,
                                                std::string_view id);
  std::string BlobPath(std::string_view archive_id, BlobKind kind, std::string_view id) const;
  // Moves the temporary file (written on this store's file system, see TempPath; it
  // need not be synced) into place as the body of (kind, id) unless one is already
  // stored, and makes it durable; returns whether it was stored and the stored size.
  // The temporary file is gone afterwards either way. ErrQuota as for AppendLog.
  struct CommitResult {
    bool Stored = false;
    int64_t Size = 0;
  };
  base::Result<CommitResult> CommitBlob(std::string_view archive_id, BlobKind kind,
                                        std::string_view id, const std::string& temp_path,
                                        int64_t size, int64_t quota);
  // CommitBlob for many bodies in one transaction with one sync per folder: what a
  // group of concurrent uploads shares. Each item gets its own result (stored, already
  // there, or ErrQuota); a failure of the batch as a whole is returned and leaves every
  // item's result unset. The temporary files are gone afterwards either way.
  struct BlobCommit {
    std::string ArchiveID;
    BlobKind Kind = BlobKind::kObject;
    std::string ID;
    std::string TempPath;
    int64_t Size = 0;
    int64_t Quota = 0;
    base::Result<CommitResult> Result = base::Fail(base::Error::New("server: not committed"));
  };
  base::Status CommitBlobs(std::span<BlobCommit> items);
  // Removes a stored body; false when there was none.
  base::Result<bool> DeleteBlob(std::string_view archive_id, BlobKind kind, std::string_view id);

  base::Result<std::optional<SnapshotInfo>> Snapshot(std::string_view archive_id);
  // Replaces the archive's snapshot with the synced temporary body and its meta.
  base::Status PutSnapshot(std::string_view archive_id, const std::string& meta,
                           const std::string& temp_path, int64_t size, int64_t quota);

 private:
  Store(std::string data_dir, sqlite3* writer, sqlite3* reader);

  std::string data_dir_;
  std::mutex mu_;  // guards writer_
  sqlite3* writer_;
  std::mutex read_mu_;  // guards reader_
  sqlite3* reader_;
};

// Whether a record with this operation only removes things (deletions, purges,
// revocations, removals), so that it is accepted even when the archive is full.
bool RemovesOnly(std::string_view op);
// How far past its quota removal records may take an archive.
int64_t RemovalHeadroom(int64_t quota);

// Durability helpers for files written by the server.
// Writes `data` to `path` through a synced temporary file and a rename (mode 0600).
base::Status WriteFileAtomic(const std::string& path, base::ByteView data);
// fsync of an open descriptor and of a folder.
base::Status SyncFd(int fd, const std::string& what);
base::Status SyncDir(const std::string& dir);
// syncfs of the file system that holds `path` (a folder): every file written on it so
// far is durable afterwards.
base::Status SyncFileSystem(const std::string& path);

}  // namespace vellumark::server
