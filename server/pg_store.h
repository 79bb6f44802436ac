// The store of several server processes sharing one PostgreSQL database, with the
// bodies in a `Bodies` every process reaches (a shared folder).
//
// Cross-process guarantees are the database's: an append locks its archive's row in
// "accounts" (which holds the log head) for its transaction, so racing appends from any
// number of processes are serialised per archive and the head check and contiguous
// sequences hold; (archive_id, seq) is also the log's primary key. Uploads, deletions
// and snapshot replacements take the same row lock for their quota checks. Each body
// gets a fresh name when it is stored, so a deletion on one process cannot remove a
// body another process is storing under the same id.
//
// Notices between processes go through LISTEN/NOTIFY on channel "vellumark"; a notice
// too large for a NOTIFY payload is kept in a table for a minute and referred to.
//
// Thread safety: all methods may be called from any thread; each call takes one
// connection from a pool of `connections` (waiting when all are busy).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/bodies.h"
#include "server/store.h"

typedef struct pg_conn PGconn;

namespace vellumark::server {

class PgStore : public Store {
 public:
  // Connects to the database named by the libpq connection URI, creates the schema when
  // absent, and opens the shared body folder.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& url,
                                                   const std::string& blobs_dir, int connections);
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  base::Result<base::Bytes> Secret() override;
  std::string TempPath() override;

  base::Result<std::optional<Account>> AccountByUsername(std::string_view username) override;
  base::Status CreateAccount(const Account& account, const std::vector<proto::WrappedADK>& wraps,
                             base::ByteView session_hash, int64_t session_expires) override;
  base::Status CreateSession(std::string_view archive_id, base::ByteView token_hash,
                             int64_t expires) override;
  base::Result<std::string> SessionArchive(base::ByteView token_hash, int64_t now,
                                           int64_t ttl) override;
  base::Result<bool> SessionLive(base::ByteView token_hash, int64_t now) override;
  base::Status DeleteSession(base::ByteView token_hash) override;
  base::Result<std::vector<proto::WrappedADK>> Wraps(std::string_view archive_id) override;
  base::Status PutWrap(std::string_view archive_id, const proto::WrappedADK& wrap) override;
  base::Status CreateRecoveryToken(std::string_view archive_id, base::ByteView token_hash,
                                   int64_t expires) override;
  base::Status ResetCredentials(
      base::ByteView token_hash, int64_t now, const Account& creds,
      const proto::WrappedADK& password_wrap,
      const std::function<bool(base::ByteView phrase_salt, base::ByteView phrase_hash)>& proven)
      override;
  base::Status SetSessionDevice(std::string_view archive_id, base::ByteView token_hash,
                                std::string_view device_id) override;
  base::Status RevokeDevice(std::string_view archive_id, std::string_view device_id) override;
  base::Result<std::vector<std::string>> RevokedDevices(std::string_view archive_id) override;
  base::Result<std::string> SessionDevice(base::ByteView token_hash) override;
  base::Status ChangeCredentials(
      std::string_view archive_id, const Account& creds, const proto::WrappedADK& password_wrap,
      const std::function<bool(base::ByteView auth_salt, base::ByteView auth_hash)>& proven,
      base::ByteView session_hash, int64_t session_expires, std::string_view device_id) override;
  base::Result<std::vector<uint64_t>> AppendLog(std::string_view archive_id,
                                                std::vector<base::Json> records, bool check_head,
                                                uint64_t expected_prev_seq, int64_t quota) override;
  base::Result<LogPage> PullLog(std::string_view archive_id, uint64_t since, int limit) override;
  base::Result<uint64_t> LogHead(std::string_view archive_id) override;
  base::Result<int64_t> StoredBytes(std::string_view archive_id) override;
  base::Result<int64_t> ArchiveCreatedAt(std::string_view archive_id) override;
  base::Result<std::optional<StoredBody>> Body(std::string_view archive_id, BlobKind kind,
                                               std::string_view id) override;
  base::Result<CommitResult> CommitBlob(std::string_view archive_id, BlobKind kind,
                                        std::string_view id, const std::string& temp_path,
                                        int64_t size, int64_t quota) override;
  base::Result<bool> DeleteBlob(std::string_view archive_id, BlobKind kind,
                                std::string_view id) override;
  base::Result<std::optional<SnapshotInfo>> Snapshot(std::string_view archive_id) override;
  base::Status PutSnapshot(std::string_view archive_id, const std::string& meta,
                           const std::string& temp_path, int64_t size, int64_t quota) override;
  std::unique_ptr<Limiter> NewLimiter(const std::string& name, int burst,
                                      double per_minute) override;
  // One request of the limit `name` for `key` at `now_ms`: 0 when allowed (and counted),
  // else the milliseconds to wait. The bucket is a row keyed by a hash of name and key,
  // updated in one statement, so racing processes count every request.
  base::Result<int64_t> TakeToken(const std::string& name, const std::string& key, int burst,
                                  double per_minute, int64_t now_ms);
  // What TakeToken would answer, without counting a request.
  base::Result<int64_t> PeekToken(const std::string& name, const std::string& key, int burst,
                                  double per_minute, int64_t now_ms);
  base::Status Announce(const Notice& notice) override;
  void OnNotice(std::function<void(const Notice&)> fn) override;

  class Lease;

 private:
  PgStore(std::string url, std::unique_ptr<Bodies> bodies, std::vector<PGconn*> conns);
  base::Result<Lease> Acquire();
  void Release(PGconn* conn);
  // The listener thread: LISTEN, hand notices of other processes to the handler,
  // reconnect after a lost connection, until `stop_fd_` is signalled.
  void ListenLoop();

  const std::string url_;
  const std::string origin_;  // this process's mark on its notices
  std::unique_ptr<Bodies> bodies_;

  std::mutex mu_;  // guards free_
  std::condition_variable freed_;
  std::vector<PGconn*> all_;
  std::vector<PGconn*> free_;

  std::atomic<uint64_t> takes_{0};  // prunes refilled buckets now and then

  std::mutex notice_mu_;  // guards handler_
  std::function<void(const Notice&)> handler_;
  int stop_fd_ = -1;  // eventfd
  std::thread listener_;
};

// A connection of the pool, given back on destruction.
class PgStore::Lease {
 public:
  Lease(PgStore* s, PGconn* c) : s_(s), c_(c) {}
  Lease(Lease&& o) noexcept : s_(o.s_), c_(std::exchange(o.c_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (c_ != nullptr) s_->Release(c_);
  }
  PGconn* get() const { return c_; }

 private:
  PgStore* s_;
  PGconn* c_;
};

}  // namespace vellumark::server
