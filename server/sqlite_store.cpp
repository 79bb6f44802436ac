#include "server/sqlite_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/uuid.h"

namespace vellumark::server {
namespace {

base::Error SqlError(sqlite3* db, std::string_view what) {
  return base::Errorf("server: sqlite %s: %s", what, sqlite3_errmsg(db));
}

// One prepared statement, finalised on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  Stmt& Bind(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, base::ByteView b) {
    sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t n) {
    sqlite3_bind_int64(st_, i, n);
    return *this;
  }
  Stmt& Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) {
    const auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col))
             : std::string();
  }
  base::Bytes Blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    return p ? base::Bytes(p, p + sqlite3_column_bytes(st_, col)) : base::Bytes();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

base::Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::Fail(base::Errorf("server: sqlite exec: %s", text));
  }
  return base::Ok();
}

// Runs one statement to completion.
base::Status Run(sqlite3* db, Stmt& st, std::string_view what) {
  if (!st.ok()) return base::Fail(SqlError(db, what));
  if (st.Step() != SQLITE_DONE) return base::Fail(SqlError(db, what));
  return base::Ok();
}

// A write transaction: BEGIN IMMEDIATE, rolled back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  base::Status Begin() {
    VL_TRY(Exec(db_, "BEGIN IMMEDIATE"));
    open_ = true;
    return base::Ok();
  }
  base::Status Commit() {
    VL_TRY(Exec(db_, "COMMIT"));
    open_ = false;
    return base::Ok();
  }
  ~Tx() {
    if (open_) (void)Exec(db_, "ROLLBACK");
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  archive_id   TEXT PRIMARY KEY,
  username     TEXT NOT NULL UNIQUE,
  salt         TEXT NOT NULL,
  kdf_json     TEXT NOT NULL,
  auth_salt    BLOB NOT NULL,
  auth_hash    BLOB NOT NULL,
  phrase_salt  BLOB,
  phrase_hash  BLOB,
  stored_bytes INTEGER NOT NULL DEFAULT 0,
  created_at   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS wraps (
  archive_id TEXT NOT NULL,
  factor_tag TEXT NOT NULL,
  blob       TEXT NOT NULL,
  PRIMARY KEY (archive_id, factor_tag)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  archive_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS recovery_tokens (
  token_hash BLOB PRIMARY KEY,
  archive_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS log (
  archive_id TEXT NOT NULL,
  seq        INTEGER NOT NULL,
  record     TEXT NOT NULL,
  size       INTEGER NOT NULL,
  PRIMARY KEY (archive_id, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blobs (
  archive_id TEXT NOT NULL,
  kind       INTEGER NOT NULL,
  id         TEXT NOT NULL,
  size       INTEGER NOT NULL,
  PRIMARY KEY (archive_id, kind, id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshots (
  archive_id TEXT PRIMARY KEY,
  meta       TEXT NOT NULL,
  file       TEXT NOT NULL,
  size       INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session_devices (
  token_hash BLOB PRIMARY KEY,
  archive_id TEXT NOT NULL,
  device_id  TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS session_devices_device ON session_devices (archive_id, device_id);
CREATE TABLE IF NOT EXISTS revoked_devices (
  archive_id TEXT NOT NULL,
  device_id  TEXT NOT NULL,
  revoked_at INTEGER NOT NULL,
  PRIMARY KEY (archive_id, device_id)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

base::Result<sqlite3*> OpenDB(const std::string& path, bool read_only) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX |
              (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::Fail(base::Errorf("server: open database %q: %s", path, msg));
  }
  sqlite3_busy_timeout(db, 10000);
  return db;
}

std::string KDFText(const proto::KDFParams& p) { return proto::Encode(p); }

proto::KDFParams KDFFrom(const std::string& text) {
  auto p = proto::Decode<proto::KDFParams>(text);
  return p ? *p : proto::KDFParams{};
}

int64_t AdjustUsage(sqlite3* db, std::string_view archive_id, int64_t delta, bool* ok) {
  Stmt st(db, "UPDATE accounts SET stored_bytes = MAX(0, stored_bytes + ?) WHERE archive_id = ?");
  *ok = st.ok() && st.Bind(1, delta).Bind(2, archive_id).Step() == SQLITE_DONE;
  return delta;
}

base::Result<int64_t> UsageOf(sqlite3* db, std::string_view archive_id) {
  Stmt st(db, "SELECT stored_bytes FROM accounts WHERE archive_id = ?");
  if (!st.ok()) return base::Fail(SqlError(db, "read usage"));
  st.Bind(1, archive_id);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return st.Int(0);
  if (rc == SQLITE_DONE) return int64_t{0};
  return base::Fail(SqlError(db, "read usage"));
}

}  // namespace

SQLiteStore::SQLiteStore(std::string data_dir, std::unique_ptr<FolderBodies> bodies,
                         sqlite3* writer, sqlite3* reader)
    : data_dir_(std::move(data_dir)),
      bodies_(std::move(bodies)),
      writer_(writer),
      reader_(reader) {}

SQLiteStore::~SQLiteStore() {
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

base::Result<std::unique_ptr<Store>> SQLiteStore::Open(const std::string& data_dir) {
  // Temporary files belong to uploads that were never acknowledged.
  auto bodies = VL_TRY(FolderBodies::Open(data_dir, FolderBodies::Sharing::kExclusive));
  std::string path = data_dir + "/server.db";
  sqlite3* writer = VL_TRY(OpenDB(path, false));
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Store>> {
    sqlite3_close(writer);
    return base::Fail(std::move(e));
  };
  // WAL with synchronous=FULL syncs the log at every commit, so an acknowledged write
  // survives a crash of the machine, not only of the process.
  if (auto st =
          Exec(writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
      !st) {
    return fail(st.error());
  }
  if (auto st = Exec(writer, kSchema); !st) return fail(st.error());
  // Databases made before phrase verifiers were kept gain their columns.
  for (const char* col : {"phrase_salt", "phrase_hash"}) {
    std::string sql = std::string("ALTER TABLE accounts ADD COLUMN ") + col + " BLOB";
    if (auto st = Exec(writer, sql.c_str());
        !st && st.error().Text().find("duplicate column") == std::string::npos) {
      return fail(st.error());
    }
  }
  chmod(path.c_str(), 0600);
  auto reader = OpenDB(path, true);
  if (!reader) return fail(reader.error());
  return std::unique_ptr<Store>(new SQLiteStore(data_dir, std::move(bodies), writer, *reader));
}

std::string SQLiteStore::TempPath() { return bodies_->TempPath(); }

base::Result<base::Bytes> SQLiteStore::Secret() {
  std::string path = data_dir_ + "/server.key";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() != 32) {
      return base::Fail(base::Errorf("server: %q must hold 32 bytes, has %d", path, data.size()));
    }
    return base::ToBytes(data);
  }
  base::Bytes secret = base::RandomBytes(32);
  VL_TRY(WriteFileAtomic(path, secret));
  return secret;
}

base::Result<std::optional<Account>> SQLiteStore::AccountByUsername(std::string_view username) {
  std::lock_guard lock(mu_);
  Stmt st(writer_,
          "SELECT archive_id, username, salt, kdf_json, auth_salt, auth_hash, phrase_salt, "
          "phrase_hash FROM accounts WHERE username = ?");
  if (!st.ok()) return base::Fail(SqlError(writer_, "read account"));
  st.Bind(1, username);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return std::optional<Account>();
  if (rc != SQLITE_ROW) return base::Fail(SqlError(writer_, "read account"));
  Account a;
  a.ArchiveID = st.Text(0);
  a.Username = st.Text(1);
  a.Salt = st.Text(2);
  a.KDF = KDFFrom(st.Text(3));
  a.AuthSalt = st.Blob(4);
  a.AuthHash = st.Blob(5);
  a.PhraseSalt = st.Blob(6);
  a.PhraseHash = st.Blob(7);
  return std::optional<Account>(std::move(a));
}

base::Status SQLiteStore::CreateAccount(const Account& a,
                                        const std::vector<proto::WrappedADK>& wraps,
                                        base::ByteView session_hash, int64_t session_expires) {
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  {
    Stmt st(writer_,
            "INSERT INTO accounts (archive_id, username, salt, kdf_json, auth_salt, auth_hash, "
            "phrase_salt, phrase_hash, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, strftime('%s','now'))");
    if (!st.ok()) return base::Fail(SqlError(writer_, "create account"));
    st.Bind(1, a.ArchiveID)
        .Bind(2, a.Username)
        .Bind(3, a.Salt)
        .Bind(4, KDFText(a.KDF))
        .Bind(5, base::ByteView(a.AuthSalt))
        .Bind(6, base::ByteView(a.AuthHash))
        .Bind(7, base::ByteView(a.PhraseSalt))
        .Bind(8, base::ByteView(a.PhraseHash));
    int rc = st.Step();
    if (rc == SQLITE_CONSTRAINT) return base::Fail(ErrUserExists);
    if (rc != SQLITE_DONE) return base::Fail(SqlError(writer_, "create account"));
  }
  for (const auto& w : wraps) {
    Stmt st(writer_,
            "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)");
    st.Bind(1, a.ArchiveID).Bind(2, w.FactorTag).Bind(3, w.Blob);
    VL_TRY(Run(writer_, st, "store wrap"));
  }
  {
    Stmt st(writer_, "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES (?, ?, ?)");
    st.Bind(1, session_hash).Bind(2, a.ArchiveID).Bind(3, session_expires);
    VL_TRY(Run(writer_, st, "create session"));
  }
  return tx.Commit();
}

base::Status SQLiteStore::CreateSession(std::string_view archive_id, base::ByteView token_hash,
                                        int64_t expires) {
  std::lock_guard lock(mu_);
  {
    // Expired rows are dropped as new ones arrive so the table stays small.
    Stmt st(writer_, "DELETE FROM sessions WHERE expires_at <= strftime('%s','now') - 86400");
    VL_TRY(Run(writer_, st, "prune sessions"));
  }
  Stmt st(writer_, "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES (?, ?, ?)");
  st.Bind(1, token_hash).Bind(2, archive_id).Bind(3, expires);
  return Run(writer_, st, "create session");
}

base::Result<std::string> SQLiteStore::SessionArchive(base::ByteView token_hash, int64_t now,
                                                      int64_t ttl) {
  std::string archive;
  int64_t expires = 0;
  {
    std::lock_guard lock(read_mu_);
    Stmt st(reader_, "SELECT archive_id, expires_at FROM sessions WHERE token_hash = ?");
    if (!st.ok()) return base::Fail(SqlError(reader_, "read session"));
    st.Bind(1, token_hash);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return base::Fail(ErrBadToken);
    if (rc != SQLITE_ROW) return base::Fail(SqlError(reader_, "read session"));
    archive = st.Text(0);
    expires = st.Int(1);
  }
  if (expires <= now) return base::Fail(ErrBadToken);
  // Sliding expiry, written at most once a day per session.
  if (expires - now < ttl - 86400) {
    std::lock_guard lock(mu_);
    Stmt st(writer_, "UPDATE sessions SET expires_at = ? WHERE token_hash = ?");
    st.Bind(1, now + ttl).Bind(2, token_hash);
    VL_TRY(Run(writer_, st, "extend session"));
  }
  return archive;
}

base::Result<bool> SQLiteStore::SessionLive(base::ByteView token_hash, int64_t now) {
  std::lock_guard lock(read_mu_);
  Stmt st(reader_, "SELECT expires_at FROM sessions WHERE token_hash = ?");
  if (!st.ok()) return base::Fail(SqlError(reader_, "read session"));
  st.Bind(1, token_hash);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return base::Fail(SqlError(reader_, "read session"));
  return st.Int(0) > now;
}

base::Status SQLiteStore::DeleteSession(base::ByteView token_hash) {
  std::lock_guard lock(mu_);
  Stmt st(writer_, "DELETE FROM sessions WHERE token_hash = ?");
  st.Bind(1, token_hash);
  return Run(writer_, st, "delete session");
}

base::Result<std::vector<proto::WrappedADK>> SQLiteStore::Wraps(std::string_view archive_id) {
  std::lock_guard lock(mu_);
  Stmt st(writer_, "SELECT factor_tag, blob FROM wraps WHERE archive_id = ? ORDER BY factor_tag");
  if (!st.ok()) return base::Fail(SqlError(writer_, "read wraps"));
  st.Bind(1, archive_id);
  std::vector<proto::WrappedADK> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back({st.Text(0), st.Text(1)});
  if (rc != SQLITE_DONE) return base::Fail(SqlError(writer_, "read wraps"));
  return out;
}

base::Status SQLiteStore::PutWrap(std::string_view archive_id, const proto::WrappedADK& wrap) {
  std::lock_guard lock(mu_);
  Stmt st(writer_, "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)");
  st.Bind(1, archive_id).Bind(2, wrap.FactorTag).Bind(3, wrap.Blob);
  return Run(writer_, st, "store wrap");
}

base::Status SQLiteStore::CreateRecoveryToken(std::string_view archive_id,
                                              base::ByteView token_hash, int64_t expires) {
  std::lock_guard lock(mu_);
  {
    Stmt st(writer_, "DELETE FROM recovery_tokens WHERE expires_at <= strftime('%s','now')");
    VL_TRY(Run(writer_, st, "prune recovery tokens"));
  }
  Stmt st(writer_,
          "INSERT INTO recovery_tokens (token_hash, archive_id, expires_at) VALUES (?, ?, ?)");
  st.Bind(1, token_hash).Bind(2, archive_id).Bind(3, expires);
  return Run(writer_, st, "create recovery token");
}

base::Status SQLiteStore::ResetCredentials(
    base::ByteView token_hash, int64_t now, const Account& c,
    const proto::WrappedADK& password_wrap,
    const std::function<bool(base::ByteView phrase_salt, base::ByteView phrase_hash)>& proven) {
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  std::string archive;
  {
    Stmt st(writer_, "SELECT archive_id, expires_at FROM recovery_tokens WHERE token_hash = ?");
    if (!st.ok()) return base::Fail(SqlError(writer_, "read recovery token"));
    st.Bind(1, token_hash);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return base::Fail(ErrBadToken);
    if (rc != SQLITE_ROW) return base::Fail(SqlError(writer_, "read recovery token"));
    if (st.Int(1) <= now) return base::Fail(ErrBadToken);
    archive = st.Text(0);
  }
  {
    Stmt st(writer_, "SELECT phrase_salt, phrase_hash FROM accounts WHERE archive_id = ?");
    if (!st.ok()) return base::Fail(SqlError(writer_, "read account"));
    st.Bind(1, archive);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return base::Fail(ErrBadToken);
    if (rc != SQLITE_ROW) return base::Fail(SqlError(writer_, "read account"));
    if (!proven(st.Blob(0), st.Blob(1))) return base::Fail(ErrBadVerifier);
  }
  {
    Stmt st(writer_, "DELETE FROM recovery_tokens WHERE token_hash = ?");
    st.Bind(1, token_hash);
    VL_TRY(Run(writer_, st, "consume recovery token"));
  }
  {
    Stmt st(writer_,
            "UPDATE accounts SET salt = ?, kdf_json = ?, auth_salt = ?, auth_hash = ? "
            "WHERE archive_id = ?");
    st.Bind(1, c.Salt)
        .Bind(2, KDFText(c.KDF))
        .Bind(3, base::ByteView(c.AuthSalt))
        .Bind(4, base::ByteView(c.AuthHash))
        .Bind(5, archive);
    VL_TRY(Run(writer_, st, "reset credentials"));
  }
  {
    Stmt st(writer_,
            "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)");
    st.Bind(1, archive).Bind(2, password_wrap.FactorTag).Bind(3, password_wrap.Blob);
    VL_TRY(Run(writer_, st, "store wrap"));
  }
  {
    // Whoever held a session before the reset (perhaps the reason for it) is out.
    Stmt st(writer_, "DELETE FROM sessions WHERE archive_id = ?");
    st.Bind(1, archive);
    VL_TRY(Run(writer_, st, "end sessions"));
  }
  return tx.Commit();
}

base::Status SQLiteStore::SetSessionDevice(std::string_view archive_id, base::ByteView token_hash,
                                           std::string_view device_id) {
  std::lock_guard lock(mu_);
  {
    // Rows of sessions that ended are dropped as new ones arrive.
    Stmt st(writer_,
            "DELETE FROM session_devices WHERE NOT EXISTS "
            "(SELECT 1 FROM sessions s WHERE s.token_hash = session_devices.token_hash)");
    VL_TRY(Run(writer_, st, "prune session devices"));
  }
  Stmt st(writer_,
          "INSERT OR REPLACE INTO session_devices (token_hash, archive_id, device_id) "
          "VALUES (?, ?, ?)");
  st.Bind(1, token_hash).Bind(2, archive_id).Bind(3, device_id);
  return Run(writer_, st, "bind session device");
}

base::Status SQLiteStore::RevokeDevice(std::string_view archive_id, std::string_view device_id) {
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  {
    Stmt st(writer_,
            "INSERT OR IGNORE INTO revoked_devices (archive_id, device_id, revoked_at) "
            "VALUES (?, ?, strftime('%s','now'))");
    st.Bind(1, archive_id).Bind(2, device_id);
    VL_TRY(Run(writer_, st, "revoke device"));
  }
  {
    Stmt st(writer_, "DELETE FROM wraps WHERE archive_id = ? AND factor_tag = ?");
    st.Bind(1, archive_id).Bind(2, "device:" + std::string(device_id));
    VL_TRY(Run(writer_, st, "delete device wrap"));
  }
  {
    Stmt st(writer_,
            "DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM session_devices "
            "WHERE archive_id = ? AND device_id = ?)");
    st.Bind(1, archive_id).Bind(2, device_id);
    VL_TRY(Run(writer_, st, "end device sessions"));
  }
  {
    Stmt st(writer_, "DELETE FROM session_devices WHERE archive_id = ? AND device_id = ?");
    st.Bind(1, archive_id).Bind(2, device_id);
    VL_TRY(Run(writer_, st, "forget device sessions"));
  }
  return tx.Commit();
}

base::Result<std::vector<std::string>> SQLiteStore::RevokedDevices(std::string_view archive_id) {
  std::lock_guard lock(read_mu_);
  Stmt st(reader_, "SELECT device_id FROM revoked_devices WHERE archive_id = ? ORDER BY device_id");
  if (!st.ok()) return base::Fail(SqlError(reader_, "read revoked devices"));
  st.Bind(1, archive_id);
  std::vector<std::string> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back(st.Text(0));
  if (rc != SQLITE_DONE) return base::Fail(SqlError(reader_, "read revoked devices"));
  return out;
}

base::Result<std::string> SQLiteStore::SessionDevice(base::ByteView token_hash) {
  std::lock_guard lock(read_mu_);
  Stmt st(reader_, "SELECT device_id FROM session_devices WHERE token_hash = ?");
  if (!st.ok()) return base::Fail(SqlError(reader_, "read session device"));
  st.Bind(1, token_hash);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return base::Fail(SqlError(reader_, "read session device"));
  return st.Text(0);
}

base::Status SQLiteStore::ChangeCredentials(
    std::string_view archive_id, const Account& c, const proto::WrappedADK& password_wrap,
    const std::function<bool(base::ByteView auth_salt, base::ByteView auth_hash)>& proven,
    base::ByteView session_hash, int64_t session_expires, std::string_view device_id) {
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  {
    Stmt st(writer_, "SELECT auth_salt, auth_hash FROM accounts WHERE archive_id = ?");
    if (!st.ok()) return base::Fail(SqlError(writer_, "read account"));
    st.Bind(1, archive_id);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return base::Fail(ErrBadToken);
    if (rc != SQLITE_ROW) return base::Fail(SqlError(writer_, "read account"));
    if (!proven(st.Blob(0), st.Blob(1))) return base::Fail(ErrBadToken);
  }
  {
    Stmt st(writer_,
            "UPDATE accounts SET salt = ?, kdf_json = ?, auth_salt = ?, auth_hash = ? "
            "WHERE archive_id = ?");
    st.Bind(1, c.Salt)
        .Bind(2, KDFText(c.KDF))
        .Bind(3, base::ByteView(c.AuthSalt))
        .Bind(4, base::ByteView(c.AuthHash))
        .Bind(5, archive_id);
    VL_TRY(Run(writer_, st, "change credentials"));
  }
  {
    Stmt st(writer_,
            "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)");
    st.Bind(1, archive_id).Bind(2, password_wrap.FactorTag).Bind(3, password_wrap.Blob);
    VL_TRY(Run(writer_, st, "store wrap"));
  }
  for (const char* sql : {"DELETE FROM sessions WHERE archive_id = ?",
                          "DELETE FROM session_devices WHERE archive_id = ?"}) {
    Stmt st(writer_, sql);
    st.Bind(1, archive_id);
    VL_TRY(Run(writer_, st, "end sessions"));
  }
  {
    Stmt st(writer_, "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES (?, ?, ?)");
    st.Bind(1, session_hash).Bind(2, archive_id).Bind(3, session_expires);
    VL_TRY(Run(writer_, st, "create session"));
  }
  if (!device_id.empty()) {
    Stmt st(writer_,
            "INSERT INTO session_devices (token_hash, archive_id, device_id) VALUES (?, ?, ?)");
    st.Bind(1, session_hash).Bind(2, archive_id).Bind(3, device_id);
    VL_TRY(Run(writer_, st, "bind session device"));
  }
  return tx.Commit();
}

base::Result<std::vector<uint64_t>> SQLiteStore::AppendLog(std::string_view archive_id,
                                                           std::vector<base::Json> records,
                                                           bool check_head,
                                                           uint64_t expected_prev_seq,
                                                           int64_t quota) {
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  uint64_t head = 0;
  {
    Stmt st(writer_, "SELECT COALESCE(MAX(seq), 0) FROM log WHERE archive_id = ?");
    if (!st.ok() || st.Bind(1, archive_id).Step() != SQLITE_ROW) {
      return base::Fail(SqlError(writer_, "read log head"));
    }
    head = static_cast<uint64_t>(st.Int(0));
  }
  if (check_head && head != expected_prev_seq) return base::Fail(ErrSeqMismatch);
  PreparedRecords prepared = PrepareRecords(records, head);
  const auto& texts = prepared.Texts;
  if (quota > 0 && OverQuota(prepared, VL_TRY(UsageOf(writer_, archive_id)), quota)) {
    return base::Fail(ErrQuota);
  }
  std::vector<uint64_t> seqs;
  Stmt st(writer_, "INSERT INTO log (archive_id, seq, record, size) VALUES (?, ?, ?, ?)");
  if (!st.ok()) return base::Fail(SqlError(writer_, "append log"));
  for (size_t i = 0; i < texts.size(); ++i) {
    uint64_t seq = head + i + 1;
    st.Reset()
        .Bind(1, archive_id)
        .Bind(2, static_cast<int64_t>(seq))
        .Bind(3, texts[i])
        .Bind(4, static_cast<int64_t>(texts[i].size()));
    if (st.Step() != SQLITE_DONE) return base::Fail(SqlError(writer_, "append log"));
    seqs.push_back(seq);
  }
  bool ok = false;
  AdjustUsage(writer_, archive_id, prepared.Total, &ok);
  if (!ok) return base::Fail(SqlError(writer_, "update usage"));
  VL_TRY(tx.Commit());
  return seqs;
}

base::Result<LogPage> SQLiteStore::PullLog(std::string_view archive_id, uint64_t since, int limit) {
  std::lock_guard lock(mu_);
  LogPage page;
  {
    Stmt st(writer_,
            "SELECT record FROM log WHERE archive_id = ? AND seq > ? ORDER BY seq LIMIT ?");
    if (!st.ok()) return base::Fail(SqlError(writer_, "pull log"));
    st.Bind(1, archive_id).Bind(2, static_cast<int64_t>(since)).Bind(3, int64_t{limit});
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) page.Records.push_back(st.Text(0));
    if (rc != SQLITE_DONE) return base::Fail(SqlError(writer_, "pull log"));
  }
  Stmt st(writer_, "SELECT COALESCE(MAX(seq), 0) FROM log WHERE archive_id = ?");
  if (!st.ok() || st.Bind(1, archive_id).Step() != SQLITE_ROW) {
    return base::Fail(SqlError(writer_, "read log head"));
  }
  page.HighWater = static_cast<uint64_t>(st.Int(0));
  return page;
}

base::Result<uint64_t> SQLiteStore::LogHead(std::string_view archive_id) {
  std::lock_guard lock(mu_);
  Stmt st(writer_, "SELECT COALESCE(MAX(seq), 0) FROM log WHERE archive_id = ?");
  if (!st.ok() || st.Bind(1, archive_id).Step() != SQLITE_ROW) {
    return base::Fail(SqlError(writer_, "read log head"));
  }
  return static_cast<uint64_t>(st.Int(0));
}

// Both read on the second connection: the upload check runs on the server's loop
// thread, and waiting there for a write transaction (a group of uploads being made
// durable) would hold up every other connection.
base::Result<int64_t> SQLiteStore::StoredBytes(std::string_view archive_id) {
  std::lock_guard lock(read_mu_);
  return UsageOf(reader_, archive_id);
}

base::Result<std::optional<StoredBody>> SQLiteStore::Body(std::string_view archive_id,
                                                          BlobKind kind, std::string_view id) {
  std::lock_guard lock(read_mu_);
  Stmt st(reader_, "SELECT size FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?");
  if (!st.ok()) return base::Fail(SqlError(reader_, "read blob"));
  st.Bind(1, archive_id).Bind(2, static_cast<int64_t>(kind)).Bind(3, id);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return std::optional<StoredBody>();
  if (rc != SQLITE_ROW) return base::Fail(SqlError(reader_, "read blob"));
  return std::optional<StoredBody>(StoredBody{bodies_->Path(archive_id, kind, id), st.Int(0)});
}

base::Result<Store::CommitResult> SQLiteStore::CommitBlob(std::string_view archive_id,
                                                          BlobKind kind, std::string_view id,
                                                          const std::string& temp_path,
                                                          int64_t size, int64_t quota) {
  BlobCommit one{std::string(archive_id), kind, std::string(id), temp_path, size, quota};
  VL_TRY(CommitBlobs(std::span<BlobCommit>(&one, 1)));
  return std::move(one.Result);
}

base::Status SQLiteStore::CommitBlobs(std::span<BlobCommit> items) {
  struct Cleanup {
    std::span<BlobCommit> items;
    ~Cleanup() {
      for (const auto& it : items) unlink(it.TempPath.c_str());
    }
  } cleanup{items};
  // One sync of the file system makes every body of the group durable, where a sync
  // of each file would flush the disk once per body. Done before the lock: appends and
  // other writes go on meanwhile.
  VL_TRY(SyncFileSystem(bodies_->TempFolder()));
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  // Bytes this group adds per archive, for the quota of the items after them.
  std::map<std::string, int64_t, std::less<>> added;
  std::set<std::string> dirs;
  for (BlobCommit& it : items) {
    {
      Stmt st(writer_, "SELECT size FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?");
      if (!st.ok()) return base::Fail(SqlError(writer_, "read blob"));
      st.Bind(1, it.ArchiveID).Bind(2, static_cast<int64_t>(it.Kind)).Bind(3, it.ID);
      int rc = st.Step();
      if (rc == SQLITE_ROW) {
        it.Result = CommitResult{false, st.Int(0)};
        continue;
      }
      if (rc != SQLITE_DONE) return base::Fail(SqlError(writer_, "read blob"));
    }
    int64_t& group_bytes = added[it.ArchiveID];
    if (it.Quota > 0 && VL_TRY(UsageOf(writer_, it.ArchiveID)) + group_bytes + it.Size > it.Quota) {
      it.Result = base::Fail(ErrQuota);
      continue;
    }
    dirs.insert(VL_TRY(bodies_->Move(it.ArchiveID, it.Kind, it.ID, it.TempPath)));
    {
      Stmt st(writer_, "INSERT INTO blobs (archive_id, kind, id, size) VALUES (?, ?, ?, ?)");
      st.Bind(1, it.ArchiveID)
          .Bind(2, static_cast<int64_t>(it.Kind))
          .Bind(3, it.ID)
          .Bind(4, it.Size);
      VL_TRY(Run(writer_, st, "record blob"));
    }
    group_bytes += it.Size;
    it.Result = CommitResult{true, it.Size};
  }
  // One folder sync makes every rename into it durable, before any row announces one.
  for (const std::string& dir : dirs) VL_TRY(SyncDir(dir));
  for (const auto& [archive, bytes] : added) {
    if (bytes == 0) continue;
    bool ok = false;
    AdjustUsage(writer_, archive, bytes, &ok);
    if (!ok) return base::Fail(SqlError(writer_, "update usage"));
  }
  VL_TRY(tx.Commit());
  return base::Ok();
}

base::Result<bool> SQLiteStore::DeleteBlob(std::string_view archive_id, BlobKind kind,
                                           std::string_view id) {
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  int64_t size = 0;
  {
    Stmt st(writer_, "SELECT size FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?");
    if (!st.ok()) return base::Fail(SqlError(writer_, "read blob"));
    st.Bind(1, archive_id).Bind(2, static_cast<int64_t>(kind)).Bind(3, id);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return base::Fail(SqlError(writer_, "read blob"));
    size = st.Int(0);
  }
  {
    Stmt st(writer_, "DELETE FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?");
    st.Bind(1, archive_id).Bind(2, static_cast<int64_t>(kind)).Bind(3, id);
    VL_TRY(Run(writer_, st, "delete blob"));
  }
  bool ok = false;
  AdjustUsage(writer_, archive_id, -size, &ok);
  if (!ok) return base::Fail(SqlError(writer_, "update usage"));
  VL_TRY(tx.Commit());
  // Still under the lock, so an upload of the same id cannot slip in between.
  bodies_->Remove(archive_id, kind, id);
  return true;
}

base::Result<std::optional<SnapshotInfo>> SQLiteStore::Snapshot(std::string_view archive_id) {
  std::lock_guard lock(mu_);
  Stmt st(writer_, "SELECT meta, file, size FROM snapshots WHERE archive_id = ?");
  if (!st.ok()) return base::Fail(SqlError(writer_, "read snapshot"));
  st.Bind(1, archive_id);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return std::optional<SnapshotInfo>();
  if (rc != SQLITE_ROW) return base::Fail(SqlError(writer_, "read snapshot"));
  SnapshotInfo info{st.Text(0), bodies_->Path(archive_id, BlobKind::kSnapshot, st.Text(1)),
                    st.Int(2)};
  return std::optional<SnapshotInfo>(std::move(info));
}

base::Status SQLiteStore::PutSnapshot(std::string_view archive_id, const std::string& meta,
                                      const std::string& temp_path, int64_t size, int64_t quota) {
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { unlink(path.c_str()); }
  } cleanup{temp_path};
  std::lock_guard lock(mu_);
  Tx tx(writer_);
  VL_TRY(tx.Begin());
  std::string old_file;
  int64_t old_size = 0;
  {
    Stmt st(writer_, "SELECT file, size FROM snapshots WHERE archive_id = ?");
    if (!st.ok()) return base::Fail(SqlError(writer_, "read snapshot"));
    st.Bind(1, archive_id);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      old_file = st.Text(0);
      old_size = st.Int(1);
    } else if (rc != SQLITE_DONE) {
      return base::Fail(SqlError(writer_, "read snapshot"));
    }
  }
  if (quota > 0 && size > old_size &&
      VL_TRY(UsageOf(writer_, archive_id)) - old_size + size > quota) {
    return base::Fail(ErrQuota);
  }
  // Each body gets a new name, so a crash before the commit leaves the old meta with
  // the old body.
  std::string file = base::NewUUID();
  VL_TRY(bodies_->Place(archive_id, BlobKind::kSnapshot, file, temp_path));
  {
    Stmt st(writer_,
            "INSERT OR REPLACE INTO snapshots (archive_id, meta, file, size) VALUES (?, ?, ?, ?)");
    st.Bind(1, archive_id).Bind(2, meta).Bind(3, file).Bind(4, size);
    VL_TRY(Run(writer_, st, "store snapshot"));
  }
  bool ok = false;
  AdjustUsage(writer_, archive_id, size - old_size, &ok);
  if (!ok) return base::Fail(SqlError(writer_, "update usage"));
  VL_TRY(tx.Commit());
  if (!old_file.empty()) bodies_->Remove(archive_id, BlobKind::kSnapshot, old_file);
  return base::Ok();
}

}  // namespace vellumark::server
