/*
 * Keeps a server's accounts, sessions, device bindings, record logs and body sizes in one SQLite
 * file, with the bodies themselves as files handled by `bodies_`. Writes go through `writer_`
 * under `mu_`; session checks, usage and body lookups read through `reader_` under `read_mu_`, so
 * they need not wait for a write transaction. Changes that must hold together share one
 * transaction, and an early return before `Commit` rolls them back. Files and rows are ordered
 * around that commit: a body is in place before its row is committed, and is removed after its row
 * is gone. The `stored_bytes` counter moves in the same transaction as the rows it counts.
 */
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

namespace sql = base::sqlite;

// A failed statement of the store: "server: sqlite <what>: <SQLite's text>".
#define VL_SQL(expr, what) VL_TRYF(expr, "server: sqlite %s: %w", what)

// Takes a script of several statements without arguments. SQLite's own text stays in the error,
// and `Open` depends on that to recognise a column that already exists.
base::Status Exec(sql::Conn& db, std::string_view script) {
  VL_TRYF(db.Exec(script), "server: sqlite exec: %w");
  return base::Ok();
}

// Runs one statement to completion.
base::Status Run(sql::Conn& db, std::string_view what, std::string_view query,
                 std::initializer_list<sql::Value> args) {
  VL_SQL(db.Run(query, args), what);
  return base::Ok();
}

// A write transaction: BEGIN IMMEDIATE, rolled back unless committed.
base::Result<sql::Tx> Begin(sql::Conn& db) {
  return VL_TRYF(sql::Tx::Begin(db, "BEGIN IMMEDIATE"), "server: sqlite exec: %w");
}

// Callers must pass this status on: until it succeeds, the transaction's rows are not stored, and
// reporting success earlier would acknowledge a write that can still be rolled back.
base::Status Commit(sql::Tx& tx) {
  VL_TRYF(tx.Commit(), "server: sqlite exec: %w");
  return base::Ok();
}

// Compares with the primary result code, 19. An extended code, such as 2067 for a UNIQUE conflict,
// would not match, so the error has to carry the primary one. Which constraint failed is not told.
bool IsConstraint(const base::Error& err) {
  const auto* detail = base::As<sql::SQLiteError>(err);
  return detail != nullptr && detail->code == SQLITE_CONSTRAINT;
}

// Run at each open, hence IF NOT EXISTS throughout. No foreign keys are declared, so a method that
// deletes sessions or wraps has to deal with related rows itself. `accounts.stored_bytes` is a
// running total of log, blob and snapshot sizes, kept by `AdjustUsage`. WITHOUT ROWID stores rows
// in the order of their primary key, so the log of one archive lies together by `seq` and a page
// of it is one range scan.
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

// The busy timeout lets a statement wait up to 10 seconds for a lock held by another connection
// before it fails.
base::Result<std::unique_ptr<sql::Connection>> OpenDB(const std::string& path, bool read_only) {
  auto db = sql::Connection::Open(
      path, {.name = "server: sqlite", .read_only = read_only, .busy_timeout_ms = 10000});
  if (!db) return base::Fail(base::Errorf("server: open database %q: %w", path, db.error()));
  return db;
}

std::string KDFText(const proto::KDFParams& p) { return proto::Encode(p); }

// Text that does not decode gives default parameters instead of an error, so reading the account
// still succeeds.
proto::KDFParams KDFFrom(const std::string& text) {
  auto p = proto::Decode<proto::KDFParams>(text);
  return p ? *p : proto::KDFParams{};
}

// `delta` may be negative, and the total stops at zero: 100 stored bytes and a delta of -150 leave
// 0. An archive without an account row changes nothing and is no error. Call it in the transaction
// that adds or deletes the counted rows, or a failure between the two leaves the total wrong.
base::Status AdjustUsage(sql::Conn& db, std::string_view archive_id, int64_t delta) {
  return Run(db, "update usage",
             "UPDATE accounts SET stored_bytes = MAX(0, stored_bytes + ?) WHERE archive_id = ?",
             {delta, archive_id});
}

// Gives 0 for an archive without an account row.
base::Result<int64_t> UsageOf(sql::Conn& db, std::string_view archive_id) {
  int64_t used = 0;
  VL_SQL(db.QueryRow("SELECT stored_bytes FROM accounts WHERE archive_id = ?", {archive_id},
                     [&](const sql::Row& r) {
                       // Inside a transaction this includes what the transaction has already
                       // changed, because the caller's own connection is used.
                       used = r.Int(0);
                       return base::Ok();
                     }),
         "read usage");
  return used;
}

}  // namespace

SQLiteStore::SQLiteStore(std::string data_dir, std::unique_ptr<FolderBodies> bodies,
                         std::unique_ptr<base::sqlite::Connection> writer,
                         std::unique_ptr<base::sqlite::Connection> reader)
    : data_dir_(std::move(data_dir)),
      bodies_(std::move(bodies)),
      writer_(std::move(writer)),
      reader_(std::move(reader)) {}

SQLiteStore::~SQLiteStore() = default;

// The order matters. The folder is opened first, as exclusive; the writer then creates the
// database, switches it to WAL and makes the tables; the reader comes last, since a read-only
// connection can do none of that.
base::Result<std::unique_ptr<Store>> SQLiteStore::Open(const std::string& data_dir) {
  // Temporary files belong to uploads that were never acknowledged.
  auto bodies = VL_TRY(FolderBodies::Open(data_dir, FolderBodies::Sharing::kExclusive));
  std::string path = data_dir + "/server.db";
  auto writer = VL_TRY(OpenDB(path, false));
  {
    // The connection is held for this block and released at its end, before `writer` is moved into
    // the store.
    sql::Conn db = writer->Acquire();
    // WAL with synchronous=FULL syncs the log at every commit, so an acknowledged write
    // survives a crash of the machine, not only of the process.
    VL_TRY(Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"));
    VL_TRY(Exec(db, kSchema));
    // Databases made before phrase verifiers were kept gain their columns.
    for (const char* col : {"phrase_salt", "phrase_hash"}) {
      // SQLite has no IF NOT EXISTS for columns, so the statement is simply tried. On a database
      // whose table came from `kSchema` it fails with "duplicate column name", which is the
      // expected case and is passed over; another error stops the opening.
      std::string sql = std::string("ALTER TABLE accounts ADD COLUMN ") + col + " BLOB";
      if (auto st = Exec(db, sql);
          !st && st.error().Text().find("duplicate column") == std::string::npos) {
        return base::Fail(st.error());
      }
    }
  }
  chmod(path.c_str(), 0600);
  auto reader = VL_TRY(OpenDB(path, true));
  return std::unique_ptr<Store>(
      new SQLiteStore(data_dir, std::move(bodies), std::move(writer), std::move(reader)));
}

std::string SQLiteStore::TempPath() { return bodies_->TempPath(); }

// Returns the 32 bytes of `server.key`, making the file on first use. A file of another length is
// an error and is left as it is, not replaced by a new secret.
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
  // Written before it is returned, so a secret that could not be stored is not handed out and
  // later calls read the same bytes back.
  VL_TRY(WriteFileAtomic(path, secret));
  return secret;
}

// An unknown name is an empty optional, not an error. The column has SQLite's default collation,
// so the match is by exact bytes: "Ann" and "ann" are two accounts.
base::Result<std::optional<Account>> SQLiteStore::AccountByUsername(std::string_view username) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  std::optional<Account> out;
  VL_SQL(db.QueryRow("SELECT archive_id, username, salt, kdf_json, auth_salt, auth_hash, "
                     "phrase_salt, phrase_hash FROM accounts WHERE username = ?",
                     {username},
                     [&](const sql::Row& r) {
                       // Columns are read by position, so the SELECT list and these indexes must
                       // change together.
                       Account a;
                       a.ArchiveID = r.Text(0);
                       a.Username = r.Text(1);
                       a.Salt = r.Text(2);
                       a.KDF = KDFFrom(r.Text(3));
                       a.AuthSalt = r.Blob(4);
                       a.AuthHash = r.Blob(5);
                       a.PhraseSalt = r.Blob(6);
                       a.PhraseHash = r.Blob(7);
                       out = std::move(a);
                       return base::Ok();
                     }),
         "read account");
  return out;
}

// Stores the account, its wraps and a first session in one transaction, so a failure at a later
// step leaves no account behind and the name stays free.
base::Status SQLiteStore::CreateAccount(const Account& a,
                                        const std::vector<proto::WrappedADK>& wraps,
                                        base::ByteView session_hash, int64_t session_expires) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  std::string kdf = KDFText(a.KDF);
  // No lookup comes first: the UNIQUE constraint on `username` decides whether the name is taken.
  // `strftime` yields text, which the INTEGER column stores as a number of seconds.
  auto created = db.Run(
      "INSERT INTO accounts (archive_id, username, salt, kdf_json, auth_salt, auth_hash, "
      "phrase_salt, phrase_hash, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, strftime('%s','now'))",
      {a.ArchiveID, a.Username, a.Salt, kdf, sql::Blob(a.AuthSalt), sql::Blob(a.AuthHash),
       sql::Blob(a.PhraseSalt), sql::Blob(a.PhraseHash)});
  // Must come before the general check below, which would turn a taken name into a plain SQLite
  // error. A repeated `archive_id` ends here too.
  if (!created && IsConstraint(created.error())) return base::Fail(ErrUserExists);
  VL_SQL(std::move(created), "create account");
  for (const auto& w : wraps) {
    // If two wraps carry the same tag, the later one wins.
    VL_TRY(Run(db, "store wrap",
               "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)",
               {a.ArchiveID, w.FactorTag, w.Blob}));
  }
  VL_TRY(Run(db, "create session",
             "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES (?, ?, ?)",
             {session_hash, a.ArchiveID, session_expires}));
  return Commit(tx);
}

// Pruning goes by SQLite's clock and keeps a row for a day (86400 seconds) after its expiry, while
// validity is judged elsewhere against the caller's `now`. The two statements are separate
// commits, so rows pruned here stay deleted even if the insert fails.
base::Status SQLiteStore::CreateSession(std::string_view archive_id, base::ByteView token_hash,
                                        int64_t expires) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  // Expired rows are dropped as new ones arrive so the table stays small.
  VL_TRY(Run(db, "prune sessions",
             "DELETE FROM sessions WHERE expires_at <= strftime('%s','now') - 86400", {}));
  return Run(db, "create session",
             "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES (?, ?, ?)",
             {token_hash, archive_id, expires});
}

// Looks the token up on the reader and takes the writer just when the expiry has to move. The
// first block ends before `mu_` is taken, so the two locks are not held together here.
base::Result<std::string> SQLiteStore::SessionArchive(base::ByteView token_hash, int64_t now,
                                                      int64_t ttl) {
  std::string archive;
  int64_t expires = 0;
  {
    std::lock_guard lock(read_mu_);
    sql::Conn db = reader_->Acquire();
    bool found =
        VL_SQL(db.QueryRow("SELECT archive_id, expires_at FROM sessions WHERE token_hash = ?",
                           {token_hash},
                           [&](const sql::Row& r) {
                             archive = r.Text(0);
                             expires = r.Int(1);
                             return base::Ok();
                           }),
               "read session");
    if (!found) return base::Fail(ErrBadToken);
  }
  // A session whose expiry equals `now` has already ended. The caller gets the same error as for
  // an unknown token.
  if (expires <= now) return base::Fail(ErrBadToken);
  // Sliding expiry, written at most once a day per session.
  if (expires - now < ttl - 86400) {
    // With a `ttl` of 30 days (2592000 seconds) the limit is 2505600: a new session has 2592000
    // left and is not written, and a little over a day later it has less than the limit and gets
    // the full 30 days again. This is an UPDATE, so a session deleted since the read above does
    // not come back.
    std::lock_guard lock(mu_);
    sql::Conn db = writer_->Acquire();
    VL_TRY(Run(db, "extend session", "UPDATE sessions SET expires_at = ? WHERE token_hash = ?",
               {now + ttl, token_hash}));
  }
  return archive;
}

// Checks a session without extending it. A missing row gives false; an error means the read itself
// failed.
base::Result<bool> SQLiteStore::SessionLive(base::ByteView token_hash, int64_t now) {
  std::lock_guard lock(read_mu_);
  sql::Conn db = reader_->Acquire();
  int64_t expires = 0;
  bool found =
      VL_SQL(db.QueryRow("SELECT expires_at FROM sessions WHERE token_hash = ?", {token_hash},
                         [&](const sql::Row& r) {
                           expires = r.Int(0);
                           return base::Ok();
                         }),
             "read session");
  return found && expires > now;
}

// An unknown token is no error. The session's row in `session_devices` stays until
// `SetSessionDevice` next prunes.
base::Status SQLiteStore::DeleteSession(base::ByteView token_hash) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  return Run(db, "delete session", "DELETE FROM sessions WHERE token_hash = ?", {token_hash});
}

// Sorted by tag, so the order does not depend on when a wrap was stored. An archive without wraps
// gives an empty list.
base::Result<std::vector<proto::WrappedADK>> SQLiteStore::Wraps(std::string_view archive_id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  std::vector<proto::WrappedADK> out;
  VL_SQL(db.Query("SELECT factor_tag, blob FROM wraps WHERE archive_id = ? ORDER BY factor_tag",
                  {archive_id},
                  [&](const sql::Row& r) {
                    out.push_back({r.Text(0), r.Text(1)});
                    return base::Ok();
                  }),
         "read wraps");
  return out;
}

// Replaces the archive's wrap of the same tag, if there is one, and leaves its other wraps alone.
base::Status SQLiteStore::PutWrap(std::string_view archive_id, const proto::WrappedADK& wrap) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  return Run(db, "store wrap",
             "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)",
             {archive_id, wrap.FactorTag, wrap.Blob});
}

// `archive_id` is not checked against `accounts`: a token may be stored for an archive that does
// not exist, and `ResetCredentials` refuses it later. In the pruning, `strftime` gives text, which
// SQLite compares as a number because `expires_at` is an INTEGER column.
base::Status SQLiteStore::CreateRecoveryToken(std::string_view archive_id,
                                              base::ByteView token_hash, int64_t expires) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  VL_TRY(Run(db, "prune recovery tokens",
             "DELETE FROM recovery_tokens WHERE expires_at <= strftime('%s','now')", {}));
  return Run(db, "create recovery token",
             "INSERT INTO recovery_tokens (token_hash, archive_id, expires_at) VALUES (?, ?, ?)",
             {token_hash, archive_id, expires});
}

// Replaces the password side of an account for whoever holds a recovery token and passes `proven`.
// Token check, proof and changes share one transaction, so two calls with one token cannot both
// succeed. `proven` runs while `mu_` is held, and other writers wait for it.
base::Status SQLiteStore::ResetCredentials(
    base::ByteView token_hash, int64_t now, const Account& c,
    const proto::WrappedADK& password_wrap,
    const std::function<bool(base::ByteView phrase_salt, base::ByteView phrase_hash)>& proven) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  std::string archive;
  int64_t expires = 0;
  bool found =
      VL_SQL(db.QueryRow("SELECT archive_id, expires_at FROM recovery_tokens WHERE token_hash = ?",
                         {token_hash},
                         [&](const sql::Row& r) {
                           archive = r.Text(0);
                           expires = r.Int(1);
                           return base::Ok();
                         }),
             "read recovery token");
  // A missing and an expired token give the same error, before the account is looked at.
  if (!found || expires <= now) return base::Fail(ErrBadToken);
  bool is_proven = false;
  found = VL_SQL(
      db.QueryRow("SELECT phrase_salt, phrase_hash FROM accounts WHERE archive_id = ?", {archive},
                  [&](const sql::Row& r) {
                    is_proven = proven(r.Blob(0), r.Blob(1));
                    return base::Ok();
                  }),
      "read account");
  // A token handed out for a name no archive has proves as little as a wrong phrase.
  if (!found) {
    (void)proven({}, {});
    // `proven` has been called once here as well, on empty values and with its result dropped, so
    // this path does the same call and gives the same error as a wrong phrase.
    return base::Fail(ErrBadVerifier);
  }
  // A failed proof changes nothing: the token is still there and can be tried again until it
  // expires.
  if (!is_proven) return base::Fail(ErrBadVerifier);
  // Deleted together with the change it allows, so a token works once, and a rollback gives it
  // back.
  VL_TRY(Run(db, "consume recovery token", "DELETE FROM recovery_tokens WHERE token_hash = ?",
             {token_hash}));
  std::string kdf = KDFText(c.KDF);
  // The phrase salt and hash are left as they are, so the same phrase can prove a later reset.
  VL_TRY(Run(db, "reset credentials",
             "UPDATE accounts SET salt = ?, kdf_json = ?, auth_salt = ?, auth_hash = ? "
             "WHERE archive_id = ?",
             {c.Salt, kdf, sql::Blob(c.AuthSalt), sql::Blob(c.AuthHash), archive}));
  VL_TRY(Run(db, "store wrap",
             "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)",
             {archive, password_wrap.FactorTag, password_wrap.Blob}));
  // Whoever held a session before the reset (perhaps the reason for it) is out.
  VL_TRY(Run(db, "end sessions", "DELETE FROM sessions WHERE archive_id = ?", {archive}));
  return Commit(tx);
}

// The session must already be stored: a binding without one is dropped by the pruning of the next
// call. A session has one device at a time, and binding it again replaces the earlier one.
base::Status SQLiteStore::SetSessionDevice(std::string_view archive_id, base::ByteView token_hash,
                                           std::string_view device_id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  // Rows of sessions that ended are dropped as new ones arrive.
  VL_TRY(Run(db, "prune session devices",
             "DELETE FROM session_devices WHERE NOT EXISTS "
             "(SELECT 1 FROM sessions s WHERE s.token_hash = session_devices.token_hash)",
             {}));
  return Run(db, "bind session device",
             "INSERT OR REPLACE INTO session_devices (token_hash, archive_id, device_id) "
             "VALUES (?, ?, ?)",
             {token_hash, archive_id, device_id});
}

// Records the revocation and removes the device's wrap and sessions in one transaction. Repeating
// it is harmless to the record, as INSERT OR IGNORE keeps the first `revoked_at`, and it ends
// sessions bound since.
base::Status SQLiteStore::RevokeDevice(std::string_view archive_id, std::string_view device_id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  // Must match the tag under which a device's wrap was stored: device "dev" has the tag
  // "device:dev".
  std::string tag = "device:" + std::string(device_id);
  VL_TRY(Run(db, "revoke device",
             "INSERT OR IGNORE INTO revoked_devices (archive_id, device_id, revoked_at) "
             "VALUES (?, ?, strftime('%s','now'))",
             {archive_id, device_id}));
  VL_TRY(Run(db, "delete device wrap", "DELETE FROM wraps WHERE archive_id = ? AND factor_tag = ?",
             {archive_id, tag}));
  // Has to run before the next statement, because the sessions are found through the
  // `session_devices` rows which that one deletes.
  VL_TRY(Run(db, "end device sessions",
             "DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM session_devices "
             "WHERE archive_id = ? AND device_id = ?)",
             {archive_id, device_id}));
  VL_TRY(Run(db, "forget device sessions",
             "DELETE FROM session_devices WHERE archive_id = ? AND device_id = ?",
             {archive_id, device_id}));
  return Commit(tx);
}

// Shows committed revocations; one still in progress on the writer is not seen yet.
base::Result<std::vector<std::string>> SQLiteStore::RevokedDevices(std::string_view archive_id) {
  std::lock_guard lock(read_mu_);
  sql::Conn db = reader_->Acquire();
  std::vector<std::string> out;
  VL_SQL(db.Query("SELECT device_id FROM revoked_devices WHERE archive_id = ? ORDER BY device_id",
                  {archive_id},
                  [&](const sql::Row& r) {
                    out.push_back(r.Text(0));
                    return base::Ok();
                  }),
         "read revoked devices");
  return out;
}

// Gives an empty string for a session with no device bound. A binding can outlast its session, so
// a device name returned here does not prove that the session is live.
base::Result<std::string> SQLiteStore::SessionDevice(base::ByteView token_hash) {
  std::lock_guard lock(read_mu_);
  sql::Conn db = reader_->Acquire();
  std::string device;
  VL_SQL(db.QueryRow("SELECT device_id FROM session_devices WHERE token_hash = ?", {token_hash},
                     [&](const sql::Row& r) {
                       device = r.Text(0);
                       return base::Ok();
                     }),
         "read session device");
  return device;
}

// Like `ResetCredentials`, but the proof is made against the current `auth_salt` and `auth_hash`.
// The caller's new session replaces the archive's earlier ones in the same transaction, so a
// failure leaves both the old credentials and the old sessions in force.
base::Status SQLiteStore::ChangeCredentials(
    std::string_view archive_id, const Account& c, const proto::WrappedADK& password_wrap,
    const std::function<bool(base::ByteView auth_salt, base::ByteView auth_hash)>& proven,
    base::ByteView session_hash, int64_t session_expires, std::string_view device_id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  bool is_proven = false;
  bool found = VL_SQL(
      db.QueryRow("SELECT auth_salt, auth_hash FROM accounts WHERE archive_id = ?", {archive_id},
                  [&](const sql::Row& r) {
                    is_proven = proven(r.Blob(0), r.Blob(1));
                    return base::Ok();
                  }),
      "read account");
  // A missing archive and a failed proof are not told apart.
  if (!found || !is_proven) return base::Fail(ErrBadToken);
  std::string kdf = KDFText(c.KDF);
  VL_TRY(Run(db, "change credentials",
             "UPDATE accounts SET salt = ?, kdf_json = ?, auth_salt = ?, auth_hash = ? "
             "WHERE archive_id = ?",
             {c.Salt, kdf, sql::Blob(c.AuthSalt), sql::Blob(c.AuthHash), archive_id}));
  VL_TRY(Run(db, "store wrap",
             "INSERT OR REPLACE INTO wraps (archive_id, factor_tag, blob) VALUES (?, ?, ?)",
             {archive_id, password_wrap.FactorTag, password_wrap.Blob}));
  VL_TRY(Run(db, "end sessions", "DELETE FROM sessions WHERE archive_id = ?", {archive_id}));
  VL_TRY(Run(db, "end sessions", "DELETE FROM session_devices WHERE archive_id = ?", {archive_id}));
  // Inserted after the deletion above, which would otherwise remove the new session too.
  VL_TRY(Run(db, "create session",
             "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES (?, ?, ?)",
             {session_hash, archive_id, session_expires}));
  // Without a device name the new session stays unbound, and `SessionDevice` returns an empty
  // string for it.
  if (!device_id.empty()) {
    VL_TRY(Run(db, "bind session device",
               "INSERT INTO session_devices (token_hash, archive_id, device_id) VALUES (?, ?, ?)",
               {session_hash, archive_id, device_id}));
  }
  return Commit(tx);
}

namespace {

// An empty log has head 0, so its first record gets `seq` 1.
base::Result<uint64_t> HeadOf(sql::Conn& db, std::string_view archive_id) {
  int64_t head = 0;
  VL_SQL(db.QueryRow("SELECT COALESCE(MAX(seq), 0) FROM log WHERE archive_id = ?", {archive_id},
                     [&](const sql::Row& r) {
                       head = r.Int(0);
                       return base::Ok();
                     }),
         "read log head");
  return static_cast<uint64_t>(head);
}

// The size of a stored body, or nothing.
base::Result<std::optional<int64_t>> BlobSize(sql::Conn& db, std::string_view archive_id,
                                              BlobKind kind, std::string_view id) {
  std::optional<int64_t> size;
  VL_SQL(db.QueryRow("SELECT size FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?",
                     {archive_id, static_cast<int64_t>(kind), id},
                     [&](const sql::Row& r) {
                       size = r.Int(0);
                       return base::Ok();
                     }),
         "read blob");
  return size;
}

}  // namespace

// Appends the batch as a whole or not at all and returns the numbers given to it. The head is read
// inside the write transaction, so no other append can take the same numbers. With head 7, three
// records become 8, 9 and 10. An empty batch still has its head checked and returns no numbers.
base::Result<std::vector<uint64_t>> SQLiteStore::AppendLog(std::string_view archive_id,
                                                           std::vector<base::Json> records,
                                                           bool check_head,
                                                           uint64_t expected_prev_seq,
                                                           int64_t quota) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  uint64_t head = VL_TRY(HeadOf(db, archive_id));
  // With `check_head`, a caller who expects 6 while the head is 7 has missed a record and gets
  // ErrSeqMismatch.
  if (check_head && head != expected_prev_seq) return base::Fail(ErrSeqMismatch);
  PreparedRecords prepared = PrepareRecords(records, head);
  const auto& texts = prepared.Texts;
  // A quota of zero or less means no limit, and the usage is then not read.
  if (quota > 0 && OverQuota(prepared, VL_TRY(UsageOf(db, archive_id)), quota)) {
    return base::Fail(ErrQuota);
  }
  std::vector<uint64_t> seqs;
  // Prepared once for the batch. The statement must be reset before it is bound again for the next
  // record.
  sql::Stmt st =
      VL_SQL(db.Prepare("INSERT INTO log (archive_id, seq, record, size) VALUES (?, ?, ?, ?)"),
             "append log");
  for (size_t i = 0; i < texts.size(); ++i) {
    uint64_t seq = head + i + 1;
    st.Reset();
    VL_SQL(st.Bind({archive_id, static_cast<int64_t>(seq), texts[i],
                    static_cast<int64_t>(texts[i].size())}),
           "append log");
    VL_SQL(st.Step(), "append log");
    seqs.push_back(seq);
  }
  VL_TRY(AdjustUsage(db, archive_id, prepared.Total));
  // The numbers are returned after this succeeds, so a caller does not learn of records that were
  // rolled back.
  VL_TRY(Commit(tx));
  return seqs;
}

// `HighWater` is the head of the whole log, not of the page: with records 1 to 10, `since` 4 and
// `limit` 3, the page holds 5, 6 and 7 and `HighWater` is 10, which tells the caller that more
// follow. Both reads happen under one lock, so no append through this store falls between them.
// SQLite takes a negative limit as none.
base::Result<LogPage> SQLiteStore::PullLog(std::string_view archive_id, uint64_t since, int limit) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  LogPage page;
  VL_SQL(db.Query("SELECT record FROM log WHERE archive_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                  {archive_id, static_cast<int64_t>(since), int64_t{limit}},
                  [&](const sql::Row& r) {
                    page.Records.push_back(r.Text(0));
                    return base::Ok();
                  }),
         "pull log");
  page.HighWater = VL_TRY(HeadOf(db, archive_id));
  return page;
}

base::Result<uint64_t> SQLiteStore::LogHead(std::string_view archive_id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  return HeadOf(db, archive_id);
}

// Both read on the second connection: the upload check runs on the server's loop
// thread, and waiting there for a write transaction (a group of uploads being made
// durable) would hold up every other connection.
base::Result<int64_t> SQLiteStore::StoredBytes(std::string_view archive_id) {
  std::lock_guard lock(read_mu_);
  sql::Conn db = reader_->Acquire();
  return UsageOf(db, archive_id);
}

base::Result<int64_t> SQLiteStore::ArchiveCreatedAt(std::string_view archive_id) {
  std::lock_guard lock(read_mu_);
  sql::Conn db = reader_->Acquire();
  // Stays 0 for an archive without an account row; otherwise the time is in seconds.
  int64_t at = 0;
  VL_SQL(db.QueryRow("SELECT created_at FROM accounts WHERE archive_id = ?", {archive_id},
                     [&](const sql::Row& r) {
                       at = r.Int(0);
                       return base::Ok();
                     }),
         "read archive creation");
  return at;
}

// The row decides whether a body exists; the file is not looked at. The lock ends on return, so a
// delete may remove the file before the caller opens the path.
base::Result<std::optional<StoredBody>> SQLiteStore::Body(std::string_view archive_id,
                                                          BlobKind kind, std::string_view id) {
  std::lock_guard lock(read_mu_);
  sql::Conn db = reader_->Acquire();
  auto size = VL_TRY(BlobSize(db, archive_id, kind, id));
  if (!size) return std::optional<StoredBody>();
  return std::optional<StoredBody>(StoredBody{bodies_->Path(archive_id, kind, id), *size});
}

// A group of one. A failure of the group comes back through the VL_TRY, while a refusal of the
// item itself, such as ErrQuota, is in `one.Result`.
base::Result<Store::CommitResult> SQLiteStore::CommitBlob(std::string_view archive_id,
                                                          BlobKind kind, std::string_view id,
                                                          const std::string& temp_path,
                                                          int64_t size, int64_t quota) {
  BlobCommit one{std::string(archive_id), kind, std::string(id), temp_path, size, quota};
  VL_TRY(CommitBlobs(std::span<BlobCommit>(&one, 1)));
  return std::move(one.Result);
}

// Stores a group of uploads with one transaction. The returned status is for the group; the
// outcome of an item is in its `Result`, which counts just when the call succeeds, since a later
// failure rolls back the rows of earlier items. The order is file contents synced, files moved,
// folders synced, rows committed, so a committed row has a durable body.
base::Status SQLiteStore::CommitBlobs(std::span<BlobCommit> items) {
  // Temporary files not moved into place are removed at the end.
  std::vector<bool> moved(items.size());
  // Holds `moved` by reference and so sees the marks set later. It is declared before the lock and
  // the transaction and is therefore destroyed after them: the unlinks do not hold up other
  // writers. Duplicates and refused items lose their files here too.
  struct Cleanup {
    std::span<BlobCommit> items;
    std::vector<bool>& moved;
    ~Cleanup() {
      for (size_t i = 0; i < items.size(); ++i) {
        if (!moved[i]) unlink(items[i].TempPath.c_str());
      }
    }
  } cleanup{items, moved};
  // The group's own files, synced together: what other processes write on the same
  // file system is not waited for. Done before the lock: appends and other writes go
  // on meanwhile.
  {
    std::vector<std::string> paths;
    paths.reserve(items.size());
    for (const BlobCommit& it : items) paths.push_back(it.TempPath);
    VL_TRY(SyncFiles(paths));
  }
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  // Bytes this group adds per archive, for the quota of the items after them.
  std::map<std::string, int64_t, std::less<>> added;
  std::set<std::string> dirs;
  for (size_t i = 0; i < items.size(); ++i) {
    BlobCommit& it = items[i];
    // An id already stored is a success with `false` and the stored size, and the new file is
    // dropped. This also catches an id that appears twice in the group, as the first one's row is
    // visible inside the transaction.
    if (auto stored = VL_TRY(BlobSize(db, it.ArchiveID, it.Kind, it.ID))) {
      it.Result = CommitResult{false, *stored};
      continue;
    }
    // `UsageOf` does not yet count this group, whose total is added after the loop. With 90 bytes
    // used and a quota of 100, an item of 6 fits (96), a following 5 is refused (101), and a 4
    // after that still fits (100).
    int64_t& group_bytes = added[it.ArchiveID];
    if (it.Quota > 0 && VL_TRY(UsageOf(db, it.ArchiveID)) + group_bytes + it.Size > it.Quota) {
      it.Result = base::Fail(ErrQuota);
      continue;
    }
    // `Move` returns the folder to sync; the set keeps a folder once however many files went into
    // it.
    dirs.insert(VL_TRY(bodies_->Move(it.ArchiveID, it.Kind, it.ID, it.TempPath)));
    moved[i] = true;
    VL_TRY(Run(db, "record blob",
               "INSERT INTO blobs (archive_id, kind, id, size) VALUES (?, ?, ?, ?)",
               {it.ArchiveID, static_cast<int64_t>(it.Kind), it.ID, it.Size}));
    group_bytes += it.Size;
    it.Result = CommitResult{true, it.Size};
  }
  // One folder sync makes every rename into it durable, before any row announces one.
  for (const std::string& dir : dirs) VL_TRY(SyncDir(dir));
  for (const auto& [archive, bytes] : added) {
    // An archive whose items were all refused, or were empty, has an entry with 0 bytes and needs
    // no update.
    if (bytes == 0) continue;
    VL_TRY(AdjustUsage(db, archive, bytes));
  }
  VL_TRY(Commit(tx));
  return base::Ok();
}

// Returns false when there is no such body, which is no error.
base::Result<bool> SQLiteStore::DeleteBlob(std::string_view archive_id, BlobKind kind,
                                           std::string_view id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  auto size = VL_TRY(BlobSize(db, archive_id, kind, id));
  if (!size) return false;
  VL_TRY(Run(db, "delete blob", "DELETE FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?",
             {archive_id, static_cast<int64_t>(kind), id}));
  VL_TRY(AdjustUsage(db, archive_id, -*size));
  // The row goes first: a crash after this commit can leave a file without a row, but not a row
  // whose file has been removed.
  VL_TRY(Commit(tx));
  // Still under the lock, so an upload of the same id cannot slip in between.
  bodies_->Remove(archive_id, kind, id);
  return true;
}

// Deletes in one transaction and skips ids that are not stored. An id listed twice is freed once,
// because the second lookup no longer finds its row.
base::Status SQLiteStore::DeleteBlobs(std::string_view archive_id, BlobKind kind,
                                      std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  int64_t freed = 0;
  // Points into the caller's `ids`, which must stay unchanged until the files are removed below.
  std::vector<const std::string*> gone;
  for (const std::string& id : ids) {
    auto size = VL_TRY(BlobSize(db, archive_id, kind, id));
    if (!size) continue;
    VL_TRY(Run(db, "delete blob", "DELETE FROM blobs WHERE archive_id = ? AND kind = ? AND id = ?",
               {archive_id, static_cast<int64_t>(kind), id}));
    freed += *size;
    gone.push_back(&id);
  }
  if (freed != 0) VL_TRY(AdjustUsage(db, archive_id, -freed));
  VL_TRY(Commit(tx));
  // Still under the lock, so an upload of the same id cannot slip in between.
  for (const std::string* id : gone) bodies_->Remove(archive_id, kind, *id);
  return base::Ok();
}

// The row holds the body's file name, and `Path` turns it into a path. An archive without a
// snapshot gives an empty optional.
base::Result<std::optional<SnapshotInfo>> SQLiteStore::Snapshot(std::string_view archive_id) {
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  std::optional<SnapshotInfo> info;
  VL_SQL(db.QueryRow("SELECT meta, file, size FROM snapshots WHERE archive_id = ?", {archive_id},
                     [&](const sql::Row& r) {
                       info = SnapshotInfo{
                           r.Text(0), bodies_->Path(archive_id, BlobKind::kSnapshot, r.Text(1)),
                           r.Int(2)};
                       return base::Ok();
                     }),
         "read snapshot");
  return info;
}

// Replaces the archive's snapshot. The new body is placed beside the old one, the row is switched
// to it, and the old file is removed after the commit, so the committed row names a file that is
// still there.
base::Status SQLiteStore::PutSnapshot(std::string_view archive_id, const std::string& meta,
                                      const std::string& temp_path, int64_t size, int64_t quota) {
  // Runs on success as well as on failure, and the result of the unlink is ignored.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { unlink(path.c_str()); }
  } cleanup{temp_path};
  std::lock_guard lock(mu_);
  sql::Conn db = writer_->Acquire();
  sql::Tx tx = VL_TRY(Begin(db));
  std::string old_file;
  int64_t old_size = 0;
  VL_SQL(db.QueryRow("SELECT file, size FROM snapshots WHERE archive_id = ?", {archive_id},
                     [&](const sql::Row& r) {
                       old_file = r.Text(0);
                       old_size = r.Int(1);
                       return base::Ok();
                     }),
         "read snapshot");
  // The old snapshot's bytes are given back in the sum: with 95 used, 20 of them by the old one,
  // and a quota of 100, a new one of 30 is refused (105) and one of 25 fits (100). A snapshot no
  // larger than the old one passes even when the archive is over its quota.
  if (quota > 0 && size > old_size && VL_TRY(UsageOf(db, archive_id)) - old_size + size > quota) {
    return base::Fail(ErrQuota);
  }
  // Each body gets a new name, so a crash before the commit leaves the old meta with
  // the old body.
  std::string file = base::NewUUID();
  VL_TRY(bodies_->Place(archive_id, BlobKind::kSnapshot, file, temp_path));
  VL_TRY(Run(db, "store snapshot",
             "INSERT OR REPLACE INTO snapshots (archive_id, meta, file, size) VALUES (?, ?, ?, ?)",
             {archive_id, meta, file, size}));
  // Counts the difference, which is negative when the new snapshot is smaller.
  VL_TRY(AdjustUsage(db, archive_id, size - old_size));
  VL_TRY(Commit(tx));
  // An empty name means there was no earlier snapshot to remove.
  if (!old_file.empty()) bodies_->Remove(archive_id, BlobKind::kSnapshot, old_file);
  return base::Ok();
}

}  // namespace vellumark::server
