// The store of a server that is the only process on its data: one SQLite database
// (WAL, synchronous=FULL) and the bodies as files, both under the data folder.
//
// Writes are serialised on one connection (and so the head check holds); session
// look-ups run on a second, read-only connection. A body file without a row (left by
// a crash) is overwritten by the next upload of its id.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/sqlite.h"
#include "server/bodies.h"
#include "server/store.h"

namespace vellumark::server {

class SQLiteStore : public Store {
 public:
  // Opens (creating when absent) the database and folders under `data_dir`, and
  // removes temporary files left by an earlier process.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& data_dir);
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // The secret is the file "server.key" in the data folder.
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
  // One file-system sync for the group's bodies, one folder sync per folder and one
  // transaction.
  base::Status CommitBlobs(std::span<BlobCommit> items) override;
  base::Status DeleteBlobs(std::string_view archive_id, BlobKind kind,
                           std::span<const std::string> ids) override;
  base::Result<bool> DeleteBlob(std::string_view archive_id, BlobKind kind,
                                std::string_view id) override;
  base::Result<std::optional<SnapshotInfo>> Snapshot(std::string_view archive_id) override;
  base::Status PutSnapshot(std::string_view archive_id, const std::string& meta,
                           const std::string& temp_path, int64_t size, int64_t quota) override;
  // One process: nobody to tell.
  base::Status Announce(const Notice&) override { return base::Ok(); }
  void OnNotice(std::function<void(const Notice&)>) override {}

 private:
  SQLiteStore(std::string data_dir, std::unique_ptr<FolderBodies> bodies,
              std::unique_ptr<base::sqlite::Connection> writer,
              std::unique_ptr<base::sqlite::Connection> reader);

  std::string data_dir_;
  std::unique_ptr<FolderBodies> bodies_;
  // The connections serialise their own statements; these locks keep a whole store
  // operation (a transaction and the file moves beside it) in one piece.
  std::mutex mu_;  // around every use of writer_
  std::unique_ptr<base::sqlite::Connection> writer_;
  std::mutex read_mu_;  // around every use of reader_
  std::unique_ptr<base::sqlite::Connection> reader_;
};

}  // namespace vellumark::server
