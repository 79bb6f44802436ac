/*
 * Keeps accounts, sessions, key wraps, the record log and blob metadata in PostgreSQL, while blob
 * and snapshot bodies lie in a shared folder under random names found in the rows. Open connects a
 * fixed pool and creates the schema; operations then borrow a connection through Acquire and give
 * it back through Release. Changes that must hold together run in a transaction, and those
 * touching the log, the usage count or a device's revocation first lock the account row, which
 * puts them in order across processes. Bodies are placed before the commit that names them and old
 * ones removed after it.
 */
#include "server/pg_store.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <libpq-fe.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "server/pg_query.h"

namespace vellumark::server {
namespace {

using namespace pg;

// Each statement tolerates an existing object, as Open runs the whole text at every start. IF NOT
// EXISTS leaves an existing table as it is, so editing a column here does not alter a database
// that already has the table. There are no foreign keys: rows that depend on an account or a
// session are kept in step by the methods below.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  archive_id   TEXT PRIMARY KEY,
  username     TEXT NOT NULL UNIQUE,
  salt         TEXT NOT NULL,
  kdf_json     TEXT NOT NULL,
  auth_salt    BYTEA NOT NULL,
  auth_hash    BYTEA NOT NULL,
  phrase_salt  BYTEA,
  phrase_hash  BYTEA,
  stored_bytes BIGINT NOT NULL DEFAULT 0,
  log_head     BIGINT NOT NULL DEFAULT 0,
  created_at   BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS wraps (
  archive_id TEXT NOT NULL,
  factor_tag TEXT NOT NULL,
  blob       TEXT NOT NULL,
  PRIMARY KEY (archive_id, factor_tag)
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BYTEA PRIMARY KEY,
  archive_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_archive ON sessions (archive_id);
CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions (expires_at);
CREATE TABLE IF NOT EXISTS recovery_tokens (
  token_hash BYTEA PRIMARY KEY,
  archive_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS log (
  archive_id TEXT NOT NULL,
  seq        BIGINT NOT NULL,
  record     TEXT NOT NULL,
  size       BIGINT NOT NULL,
  PRIMARY KEY (archive_id, seq)
);
CREATE TABLE IF NOT EXISTS blobs (
  archive_id TEXT NOT NULL,
  kind       INTEGER NOT NULL,
  id         TEXT NOT NULL,
  file       TEXT NOT NULL,
  size       BIGINT NOT NULL,
  PRIMARY KEY (archive_id, kind, id)
);
CREATE TABLE IF NOT EXISTS snapshots (
  archive_id TEXT PRIMARY KEY,
  meta       TEXT NOT NULL,
  file       TEXT NOT NULL,
  size       BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS server_secret (
  id     INTEGER PRIMARY KEY CHECK (id = 1),
  secret BYTEA NOT NULL
);
CREATE TABLE IF NOT EXISTS rate_buckets (
  key        BYTEA PRIMARY KEY,
  tokens     DOUBLE PRECISION NOT NULL,
  at_ms      BIGINT NOT NULL,
  allowed    BOOLEAN NOT NULL,
  full_at_ms BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS rate_buckets_full ON rate_buckets (full_at_ms);
CREATE TABLE IF NOT EXISTS session_devices (
  token_hash BYTEA PRIMARY KEY,
  archive_id TEXT NOT NULL,
  device_id  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS session_devices_device ON session_devices (archive_id, device_id);
CREATE TABLE IF NOT EXISTS revoked_devices (
  archive_id TEXT NOT NULL,
  device_id  TEXT NOT NULL,
  revoked_at BIGINT NOT NULL,
  PRIMARY KEY (archive_id, device_id)
);
CREATE TABLE IF NOT EXISTS notice_bodies (
  id      BIGSERIAL PRIMARY KEY,
  sent_at BIGINT NOT NULL,
  body    TEXT NOT NULL
);
)sql";

std::string KDFText(const proto::KDFParams& p) { return proto::Encode(p); }

// Text that does not decode gives default parameters instead of an error.
proto::KDFParams KDFFrom(const std::string& text) {
  auto p = proto::Decode<proto::KDFParams>(text);
  return p ? *p : proto::KDFParams{};
}

// A text[] literal of `items`.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  // Each item is quoted, so commas, braces and the word NULL inside it stay plain text, and quotes
  // and backslashes are escaped. The items a"b and c give {"a\"b","c"}; an empty list gives {},
  // which unnest turns into no rows.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// The archive's row locked for this transaction: its stored bytes and log head, or
// nullopt when there is no such archive.
struct Head {
  int64_t stored = 0;
  uint64_t seq = 0;
};
// Needs an open transaction: the FOR UPDATE lock lasts until it ends, and outside one it would be
// gone when the statement finished. Callers check and change the head and the usage while holding
// it, so two processes cannot both act on the same old values.
base::Result<std::optional<Head>> LockArchive(PGconn* c, std::string_view archive_id) {
  auto r =
      VL_TRY(Run(c, "lock archive",
                 "SELECT stored_bytes, log_head FROM accounts WHERE archive_id = $1 FOR UPDATE",
                 {P(archive_id)}));
  if (r.size() == 0) return std::optional<Head>();
  return std::optional<Head>(Head{r.Int(0, 0), static_cast<uint64_t>(r.Int(0, 1))});
}

base::Error NoArchive(std::string_view archive_id) {
  return base::Errorf("server: postgres: no archive %q", archive_id);
}

// A negative delta frees space. The sum is clamped, so 30 stored bytes with a delta of -50 become
// 0, not a negative count.
base::Status AddUsage(PGconn* c, std::string_view archive_id, int64_t delta) {
  VL_TRY(Run(c, "update usage",
             "UPDATE accounts SET stored_bytes = GREATEST(0, stored_bytes + $1) "
             "WHERE archive_id = $2",
             {P(delta), P(archive_id)}));
  return base::Ok();
}

}  // namespace

// The random origin_ marks this store's notices, so ListenLoop can tell its own from those of
// other processes. all_ keeps every pointer for the destructor, whether or not it is lent out,
// while free_ is the pool Acquire draws from.
PgStore::PgStore(std::string url, std::unique_ptr<Bodies> bodies, std::vector<PGconn*> conns)
    : url_(std::move(url)),
      origin_(base::NewUUID()),
      bodies_(std::move(bodies)),
      all_(conns),
      free_(std::move(conns)) {
  // Nothing ever reads this descriptor, so one write leaves it readable for good, and the listener
  // sees the stop signal whichever of its polls comes next.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PgStore::~PgStore() {
  // The thread is joined before the descriptor closes, as it polls stop_fd_ and uses other members
  // until it returns.
  if (listener_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    listener_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  // Finishes lent connections as well, so no lease may still be in use when the store is
  // destroyed.
  for (PGconn* c : all_) PQfinish(c);
}

base::Result<std::unique_ptr<Store>> PgStore::Open(const std::string& url,
                                                   const std::string& blobs_dir, int connections) {
  auto bodies = VL_TRY(FolderBodies::Open(blobs_dir, FolderBodies::Sharing::kShared));
  std::vector<PGconn*> conns;
  // Until the store takes them over, the connections belong to this function, and each error
  // return after the first connect must finish them.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Store>> {
    for (PGconn* c : conns) PQfinish(c);
    return base::Fail(std::move(e));
  };
  // At least one connection is opened whatever the setting says, since the schema step uses
  // conns[0] and Acquire would wait forever on an empty pool.
  for (int i = 0; i < std::max(1, connections); ++i) {
    auto c = Connect(url);
    if (!c) return fail(c.error());
    conns.push_back(*c);
  }
  PGconn* c = conns[0];
  // Quiet the notices of "IF NOT EXISTS"; processes starting together take turns.
  PQclear(PQexec(c, "SET client_min_messages = warning"));
  // Concurrent CREATE ... IF NOT EXISTS statements can still collide in the system catalogs, so an
  // advisory lock lets one process through at a time. It belongs to the transaction and ends with
  // the commit, by which time the next process finds the tables there. A failure leaves no
  // half-made schema.
  auto schema = [c]() -> base::Status {
    Tx tx(c);
    VL_TRY(tx.Begin());
    VL_TRY(Run(c, "lock schema", "SELECT pg_advisory_xact_lock(7166119)"));
    // Several statements: the simple query protocol.
    if (Rows r(PQexec(c, kSchema)); !r.ok()) return base::Fail(QueryError(r, "create schema"));
    return tx.Commit();
  }();
  if (!schema) return fail(schema.error());
  return std::unique_ptr<Store>(new PgStore(url, std::move(bodies), std::move(conns)));
}

// Blocks without a timeout until a connection is free. Code that already holds a lease must not
// call another method that acquires one: with a pool of one it would wait for itself.
base::Result<PgStore::Lease> PgStore::Acquire() {
  PGconn* c = nullptr;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    c = free_.back();
    free_.pop_back();
  }
  // The lease is made before the health check so that the error return below gives the connection
  // back to the pool, where a later caller can try the reset again. The check runs outside mu_, so
  // a slow reconnect does not hold up threads using other connections.
  Lease lease(this, c);
  // A connection lost, or left inside a transaction by a failure, starts afresh.
  if (PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) {
    PQreset(c);
    if (PQstatus(c) != CONNECTION_OK) {
      return base::Fail(base::Errorf("server: postgres connect: %s", Trimmed(PQerrorMessage(c))));
    }
  }
  return lease;
}

// Takes the connection back in whatever state it is; the next Acquire resets it if needed.
void PgStore::Release(PGconn* c) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(c);
  }
  freed_.notify_one();
}

std::string PgStore::TempPath() { return bodies_->TempPath(); }

base::Result<base::Bytes> PgStore::Secret() {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  // Processes starting together may each offer 32 random bytes, but the first row wins and DO
  // NOTHING drops the rest. The value is therefore read back from the table instead of being
  // returned directly, so that they all use the same one.
  VL_TRY(Run(c, "store secret",
             "INSERT INTO server_secret (id, secret) VALUES (1, $1) ON CONFLICT (id) DO NOTHING",
             {P(base::ByteView(base::RandomBytes(32)))}));
  auto r = VL_TRY(Run(c, "read secret", "SELECT secret FROM server_secret WHERE id = 1"));
  if (r.size() != 1) return base::Fail(base::Error::New("server: postgres: secret missing"));
  base::Bytes secret = r.Bytea(0, 0);
  if (secret.size() != 32) {
    return base::Fail(
        base::Errorf("server: postgres: secret must hold 32 bytes, has %d", secret.size()));
  }
  return secret;
}

base::Result<std::optional<Account>> PgStore::AccountByUsername(std::string_view username) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read account",
                      "SELECT archive_id, username, salt, kdf_json, auth_salt, auth_hash, "
                      "phrase_salt, phrase_hash FROM accounts WHERE username = $1",
                      {P(username)}));
  if (r.size() == 0) return std::optional<Account>();
  Account a;
  a.ArchiveID = r.Text(0, 0);
  a.Username = r.Text(0, 1);
  a.Salt = r.Text(0, 2);
  a.KDF = KDFFrom(r.Text(0, 3));
  a.AuthSalt = r.Bytea(0, 4);
  a.AuthHash = r.Bytea(0, 5);
  a.PhraseSalt = r.Bytea(0, 6);
  a.PhraseHash = r.Bytea(0, 7);
  return std::optional<Account>(std::move(a));
}

// The account, its wraps and the first session are stored in one transaction, so a failure in the
// middle leaves no account without its wraps. When the list names a factor tag twice, the later
// blob wins.
base::Status PgStore::CreateAccount(const Account& a, const std::vector<proto::WrappedADK>& wraps,
                                    base::ByteView session_hash, int64_t session_expires) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  {
    Rows r = Query(c,
                   "INSERT INTO accounts (archive_id, username, salt, kdf_json, auth_salt, "
                   "auth_hash, phrase_salt, phrase_hash, created_at) VALUES ($1, $2, $3, $4, $5, "
                   "$6, $7, $8, extract(epoch from now())::bigint)",
                   {P(a.ArchiveID), P(a.Username), P(a.Salt), P(KDFText(a.KDF)),
                    P(base::ByteView(a.AuthSalt)), P(base::ByteView(a.AuthHash)),
                    P(base::ByteView(a.PhraseSalt)), P(base::ByteView(a.PhraseHash))});
    // 23505 is PostgreSQL's unique violation. It is raised for a taken username and for a taken
    // archive_id alike, and both are reported as ErrUserExists. Letting the insert fail, instead
    // of looking first, leaves no gap for a racing sign-up.
    if (!r.ok() && r.SQLState() == "23505") return base::Fail(ErrUserExists);
    if (!r.ok()) return base::Fail(QueryError(r, "create account"));
  }
  for (const auto& w : wraps) {
    VL_TRY(Run(c, "store wrap",
               "INSERT INTO wraps (archive_id, factor_tag, blob) VALUES ($1, $2, $3) "
               "ON CONFLICT (archive_id, factor_tag) DO UPDATE SET blob = EXCLUDED.blob",
               {P(a.ArchiveID), P(w.FactorTag), P(w.Blob)}));
  }
  VL_TRY(Run(c, "create session",
             "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES ($1, $2, $3)",
             {P(session_hash), P(a.ArchiveID), P(session_expires)}));
  return tx.Commit();
}

// Rows stay for a day (86400 seconds) after they expire. That grants no extra access, as
// SessionArchive and SessionLive compare expires_at with the current time themselves.
base::Status PgStore::CreateSession(std::string_view archive_id, base::ByteView token_hash,
                                    int64_t expires) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  // Expired rows are dropped as new ones arrive so the table stays small.
  VL_TRY(Run(c, "prune sessions",
             "DELETE FROM sessions WHERE expires_at <= extract(epoch from now())::bigint - 86400"));
  VL_TRY(Run(c, "create session",
             "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES ($1, $2, $3)",
             {P(token_hash), P(archive_id), P(expires)}));
  return base::Ok();
}

base::Result<std::string> PgStore::SessionArchive(base::ByteView token_hash, int64_t now,
                                                  int64_t ttl) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  auto r = VL_TRY(Run(c, "read session",
                      "SELECT archive_id, expires_at FROM sessions WHERE token_hash = $1",
                      {P(token_hash)}));
  if (r.size() == 0) return base::Fail(ErrBadToken);
  std::string archive = r.Text(0, 0);
  int64_t expires = r.Int(0, 1);
  // A session ends at its expiry second, not after it: expires equal to now is already refused,
  // with the same error as an unknown token.
  if (expires <= now) return base::Fail(ErrBadToken);
  // Sliding expiry, written at most once a day per session.
  if (expires - now < ttl - 86400) {
    // With a ttl of 30 days (2592000 s) this runs once less than 29 days (2505600 s) remain, and
    // moves the expiry back to the full 30 days from now. Requests in the following day then only
    // read.
    VL_TRY(Run(c, "extend session", "UPDATE sessions SET expires_at = $1 WHERE token_hash = $2",
               {P(now + ttl), P(token_hash)}));
  }
  return archive;
}

// Answers without extending the expiry, so repeated checks do not keep an idle session alive. An
// unknown token is false, not an error.
base::Result<bool> PgStore::SessionLive(base::ByteView token_hash, int64_t now) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read session",
                      "SELECT expires_at FROM sessions WHERE token_hash = $1", {P(token_hash)}));
  if (r.size() == 0) return false;
  return r.Int(0, 0) > now;
}

base::Status PgStore::DeleteSession(base::ByteView token_hash) {
  auto lease = VL_TRY(Acquire());
  VL_TRY(Run(lease.get(), "delete session", "DELETE FROM sessions WHERE token_hash = $1",
             {P(token_hash)}));
  return base::Ok();
}

// The "C" collation sorts by bytes, so the order does not depend on the database's locale.
base::Result<std::vector<proto::WrappedADK>> PgStore::Wraps(std::string_view archive_id) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read wraps",
                      "SELECT factor_tag, blob FROM wraps WHERE archive_id = $1 "
                      "ORDER BY factor_tag COLLATE \"C\"",
                      {P(archive_id)}));
  std::vector<proto::WrappedADK> out;
  for (int i = 0; i < r.size(); ++i) out.push_back({r.Text(i, 0), r.Text(i, 1)});
  return out;
}

// Adds the wrap or replaces the blob of the same factor tag; the archive's other wraps are
// untouched.
base::Status PgStore::PutWrap(std::string_view archive_id, const proto::WrappedADK& wrap) {
  auto lease = VL_TRY(Acquire());
  VL_TRY(Run(lease.get(), "store wrap",
             "INSERT INTO wraps (archive_id, factor_tag, blob) VALUES ($1, $2, $3) "
             "ON CONFLICT (archive_id, factor_tag) DO UPDATE SET blob = EXCLUDED.blob",
             {P(archive_id), P(wrap.FactorTag), P(wrap.Blob)}));
  return base::Ok();
}

// Does not check that the archive exists. ResetCredentials deals with a token that leads to no
// account.
base::Status PgStore::CreateRecoveryToken(std::string_view archive_id, base::ByteView token_hash,
                                          int64_t expires) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  VL_TRY(Run(c, "prune recovery tokens",
             "DELETE FROM recovery_tokens WHERE expires_at <= extract(epoch from now())::bigint"));
  VL_TRY(Run(c, "create recovery token",
             "INSERT INTO recovery_tokens (token_hash, archive_id, expires_at) VALUES ($1, $2, $3)",
             {P(token_hash), P(archive_id), P(expires)}));
  return base::Ok();
}

// Replaces the password credentials of the archive behind a recovery token, provided the callback
// accepts the stored phrase hash. The new credentials, the new wrap, the spent token and the ended
// sessions commit together, so the token cannot be used up without the reset taking effect. The
// phrase columns keep their values.
base::Status PgStore::ResetCredentials(
    base::ByteView token_hash, int64_t now, const Account& creds,
    const proto::WrappedADK& password_wrap,
    const std::function<bool(base::ByteView phrase_salt, base::ByteView phrase_hash)>& proven) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  // The row lock makes a racing reset on another process wait, and then find no token.
  auto tok = VL_TRY(Run(c, "read recovery token",
                        "SELECT archive_id, expires_at FROM recovery_tokens "
                        "WHERE token_hash = $1 FOR UPDATE",
                        {P(token_hash)}));
  // Checked under the lock, so after waiting for a competing reset to commit this sees the token
  // gone.
  if (tok.size() == 0 || tok.Int(0, 1) <= now) return base::Fail(ErrBadToken);
  std::string archive = tok.Text(0, 0);
  auto acct = VL_TRY(Run(c, "read account",
                         "SELECT phrase_salt, phrase_hash FROM accounts WHERE archive_id = $1 "
                         "FOR UPDATE",
                         {P(archive)}));
  // A token handed out for a name no archive has proves as little as a wrong phrase.
  if (acct.size() == 0) {
    (void)proven({}, {});
    // The callback runs and the error is the same as for a wrong phrase, so the result does not
    // tell the caller that the archive is missing.
    return base::Fail(ErrBadVerifier);
  }
  // Comes before the token is deleted, so a wrong phrase leaves the token valid until it expires.
  if (!proven(acct.Bytea(0, 0), acct.Bytea(0, 1))) return base::Fail(ErrBadVerifier);
  VL_TRY(Run(c, "consume recovery token", "DELETE FROM recovery_tokens WHERE token_hash = $1",
             {P(token_hash)}));
  VL_TRY(Run(c, "reset credentials",
             "UPDATE accounts SET salt = $1, kdf_json = $2, auth_salt = $3, auth_hash = $4 "
             "WHERE archive_id = $5",
             {P(creds.Salt), P(KDFText(creds.KDF)), P(base::ByteView(creds.AuthSalt)),
              P(base::ByteView(creds.AuthHash)), P(archive)}));
  VL_TRY(Run(c, "store wrap",
             "INSERT INTO wraps (archive_id, factor_tag, blob) VALUES ($1, $2, $3) "
             "ON CONFLICT (archive_id, factor_tag) DO UPDATE SET blob = EXCLUDED.blob",
             {P(archive), P(password_wrap.FactorTag), P(password_wrap.Blob)}));
  // Whoever held a session before the reset (perhaps the reason for it) is out.
  VL_TRY(Run(c, "end sessions", "DELETE FROM sessions WHERE archive_id = $1", {P(archive)}));
  return tx.Commit();
}

// RevokeDevice uses this binding to find the sessions to end. The session should be stored first:
// a binding without one is removed by the next call's prune. Binding the same token again changes
// only the device.
base::Status PgStore::SetSessionDevice(std::string_view archive_id, base::ByteView token_hash,
                                       std::string_view device_id) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  // Rows of sessions that ended are dropped as new ones arrive.
  VL_TRY(Run(c, "prune session devices",
             "DELETE FROM session_devices d WHERE NOT EXISTS "
             "(SELECT 1 FROM sessions s WHERE s.token_hash = d.token_hash)"));
  VL_TRY(Run(c, "bind session device",
             "INSERT INTO session_devices (token_hash, archive_id, device_id) VALUES ($1, $2, $3) "
             "ON CONFLICT (token_hash) DO UPDATE SET device_id = EXCLUDED.device_id",
             {P(token_hash), P(archive_id), P(device_id)}));
  return base::Ok();
}

// Marks the device as revoked, drops its wrap and ends its sessions in one transaction, so other
// connections see either none of it or all of it.
base::Status PgStore::RevokeDevice(std::string_view archive_id, std::string_view device_id) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  // The account row lock orders this against appends, which take it too.
  VL_TRY(Run(c, "lock account", "SELECT 1 FROM accounts WHERE archive_id = $1 FOR UPDATE",
             {P(archive_id)}));
  // Revoking again is no error and keeps the first revoked_at.
  VL_TRY(Run(c, "revoke device",
             "INSERT INTO revoked_devices (archive_id, device_id, revoked_at) "
             "VALUES ($1, $2, extract(epoch from now())::bigint) ON CONFLICT DO NOTHING",
             {P(archive_id), P(device_id)}));
  // A device's wrap is stored under the factor tag "device:" followed by its id; other wraps of
  // the archive stay.
  VL_TRY(Run(c, "delete device wrap", "DELETE FROM wraps WHERE archive_id = $1 AND factor_tag = $2",
             {P(archive_id), P("device:" + std::string(device_id))}));
  // Must run before the next delete, because the subquery finds the device's sessions through the
  // session_devices rows which that delete removes.
  VL_TRY(Run(c, "end device sessions",
             "DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM session_devices "
             "WHERE archive_id = $1 AND device_id = $2)",
             {P(archive_id), P(device_id)}));
  VL_TRY(Run(c, "forget device sessions",
             "DELETE FROM session_devices WHERE archive_id = $1 AND device_id = $2",
             {P(archive_id), P(device_id)}));
  return tx.Commit();
}

base::Result<std::vector<std::string>> PgStore::RevokedDevices(std::string_view archive_id) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read revoked devices",
                      "SELECT device_id FROM revoked_devices WHERE archive_id = $1 "
                      "ORDER BY device_id COLLATE \"C\"",
                      {P(archive_id)}));
  std::vector<std::string> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(r.Text(i, 0));
  return out;
}

// An unbound session gives an empty string, not an error.
base::Result<std::string> PgStore::SessionDevice(base::ByteView token_hash) {
  auto lease = VL_TRY(Acquire());
  auto r =
      VL_TRY(Run(lease.get(), "read session device",
                 "SELECT device_id FROM session_devices WHERE token_hash = $1", {P(token_hash)}));
  if (r.size() == 0) return std::string();
  return r.Text(0, 0);
}

// Changes the password credentials after the callback has accepted the current auth hash, then
// replaces all sessions of the archive with the one passed in. The account row stays locked from
// the check to the commit, so a second change waits and is then checked against the new hash.
base::Status PgStore::ChangeCredentials(
    std::string_view archive_id, const Account& creds, const proto::WrappedADK& password_wrap,
    const std::function<bool(base::ByteView auth_salt, base::ByteView auth_hash)>& proven,
    base::ByteView session_hash, int64_t session_expires, std::string_view device_id) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  auto acct = VL_TRY(Run(c, "read account",
                         "SELECT auth_salt, auth_hash FROM accounts WHERE archive_id = $1 "
                         "FOR UPDATE",
                         {P(archive_id)}));
  // A missing archive and a failed proof return the same error.
  if (acct.size() == 0) return base::Fail(ErrBadToken);
  if (!proven(acct.Bytea(0, 0), acct.Bytea(0, 1))) return base::Fail(ErrBadToken);
  VL_TRY(Run(c, "change credentials",
             "UPDATE accounts SET salt = $1, kdf_json = $2, auth_salt = $3, auth_hash = $4 "
             "WHERE archive_id = $5",
             {P(creds.Salt), P(KDFText(creds.KDF)), P(base::ByteView(creds.AuthSalt)),
              P(base::ByteView(creds.AuthHash)), P(archive_id)}));
  VL_TRY(Run(c, "store wrap",
             "INSERT INTO wraps (archive_id, factor_tag, blob) VALUES ($1, $2, $3) "
             "ON CONFLICT (archive_id, factor_tag) DO UPDATE SET blob = EXCLUDED.blob",
             {P(archive_id), P(password_wrap.FactorTag), P(password_wrap.Blob)}));
  // Both deletes come before the new session is inserted; the other way round they would remove it
  // along with the old ones.
  VL_TRY(Run(c, "end sessions", "DELETE FROM sessions WHERE archive_id = $1", {P(archive_id)}));
  VL_TRY(
      Run(c, "end sessions", "DELETE FROM session_devices WHERE archive_id = $1", {P(archive_id)}));
  VL_TRY(Run(c, "create session",
             "INSERT INTO sessions (token_hash, archive_id, expires_at) VALUES ($1, $2, $3)",
             {P(session_hash), P(archive_id), P(session_expires)}));
  // An empty device_id means the new session is not bound to a device.
  if (!device_id.empty()) {
    VL_TRY(
        Run(c, "bind session device",
            "INSERT INTO session_devices (token_hash, archive_id, device_id) VALUES ($1, $2, $3)",
            {P(session_hash), P(archive_id), P(device_id)}));
  }
  return tx.Commit();
}

// Appends the records as one run of sequence numbers and returns those numbers. The row lock holds
// the head still from the check to the commit, so the run has no gap and no overlap with that of
// another process.
base::Result<std::vector<uint64_t>> PgStore::AppendLog(std::string_view archive_id,
                                                       std::vector<base::Json> records,
                                                       bool check_head, uint64_t expected_prev_seq,
                                                       int64_t quota) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  auto head = VL_TRY(LockArchive(c, archive_id));
  if (!head) return base::Fail(NoArchive(archive_id));
  // With check_head set, the append succeeds only if nothing was added since the head the caller
  // last saw; otherwise it gets ErrSeqMismatch and nothing is written.
  if (check_head && head->seq != expected_prev_seq) return base::Fail(ErrSeqMismatch);
  PreparedRecords prepared = PrepareRecords(records, head->seq);
  if (OverQuota(prepared, head->stored, quota)) return base::Fail(ErrQuota);
  // With a head of 7 and three records, last is 10. An empty list leaves last equal to the head.
  const uint64_t last = head->seq + prepared.Texts.size();
  {
    // The whole batch goes in one statement. ORDINALITY counts from 1 in array order, so with a
    // head of 7 the rows get 8, 9 and 10. Query is used instead of Run so the SQL state can be
    // inspected.
    Rows r =
        Query(c,
              "INSERT INTO log (archive_id, seq, record, size) "
              "SELECT $1, $2::bigint + n, r, octet_length(r) "
              "FROM unnest($3::text[]) WITH ORDINALITY AS t(r, n)",
              {P(archive_id), P(static_cast<int64_t>(head->seq)), P(ArrayLiteral(prepared.Texts))});
    // The primary key backs the row lock: a sequence is never taken twice.
    if (!r.ok() && r.SQLState() == "23505") return base::Fail(ErrSeqMismatch);
    if (!r.ok()) return base::Fail(QueryError(r, "append log"));
  }
  // The notice is delivered when (and only if) the transaction commits.
  VL_TRY(Run(c, "update log head",
             "UPDATE accounts SET log_head = $1, stored_bytes = GREATEST(0, stored_bytes + $2) "
             "WHERE archive_id = $3 RETURNING pg_notify($4, $5)",
             {P(static_cast<int64_t>(last)), P(prepared.Total), P(archive_id), P(kChannel),
              P(NoticeText(origin_, {"log", std::string(archive_id), std::to_string(last)}))}));
  VL_TRY(tx.Commit());
  std::vector<uint64_t> seqs;
  // Rebuilds the numbers the insert assigned, head + 1 to last, so 8, 9 and 10 in the example
  // above; an empty batch returns none.
  for (uint64_t s = head->seq + 1; s <= last; ++s) seqs.push_back(s);
  return seqs;
}

// Returns up to limit records after since, in order, with the archive's head as HighWater. With a
// head of 10, since 4 and limit 3, the page holds records 5 to 7 and HighWater 10, which shows
// that more remain.
base::Result<LogPage> PgStore::PullLog(std::string_view archive_id, uint64_t since, int limit) {
  auto lease = VL_TRY(Acquire());
  // One statement, so the page and the high water come from one snapshot.
  auto r = VL_TRY(Run(lease.get(), "pull log",
                      "SELECT h.head, l.record FROM "
                      "(SELECT COALESCE(MAX(log_head), 0) AS head FROM accounts "
                      "WHERE archive_id = $1) h "
                      "LEFT JOIN LATERAL (SELECT seq, record FROM log WHERE archive_id = $1 "
                      "AND seq > $2 ORDER BY seq LIMIT $3) l ON true ORDER BY l.seq",
                      {P(archive_id), P(static_cast<int64_t>(since)), P(int64_t{limit})}));
  LogPage page;
  // The outer join gives a row even when no record matches: with since equal to the head, one row
  // carries the head and a null record, so HighWater is set and Records stays empty. An archive
  // that does not exist likewise gives one row, with a head of 0.
  for (int i = 0; i < r.size(); ++i) {
    page.HighWater = static_cast<uint64_t>(r.Int(i, 0));
    if (!r.Null(i, 1)) page.Records.push_back(r.Text(i, 1));
  }
  return page;
}

// An archive that does not exist gives 0, the same as one with an empty log.
base::Result<uint64_t> PgStore::LogHead(std::string_view archive_id) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read log head",
                      "SELECT log_head FROM accounts WHERE archive_id = $1", {P(archive_id)}));
  return r.size() == 0 ? uint64_t{0} : static_cast<uint64_t>(r.Int(0, 0));
}

base::Result<int64_t> PgStore::StoredBytes(std::string_view archive_id) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read usage",
                      "SELECT stored_bytes FROM accounts WHERE archive_id = $1", {P(archive_id)}));
  return r.size() == 0 ? int64_t{0} : r.Int(0, 0);
}

// 0 stands for an archive that does not exist; otherwise this is the Unix time in seconds set by
// CreateAccount.
base::Result<int64_t> PgStore::ArchiveCreatedAt(std::string_view archive_id) {
  auto lease = VL_TRY(Acquire());
  auto r = VL_TRY(Run(lease.get(), "read archive creation",
                      "SELECT created_at FROM accounts WHERE archive_id = $1", {P(archive_id)}));
  return r.size() == 0 ? int64_t{0} : r.Int(0, 0);
}

base::Result<std::optional<StoredBody>> PgStore::Body(std::string_view archive_id, BlobKind kind,
                                                      std::string_view id) {
  auto lease = VL_TRY(Acquire());
  auto r =
      VL_TRY(Run(lease.get(), "read blob",
                 "SELECT file, size FROM blobs WHERE archive_id = $1 AND kind = $2 AND id = $3",
                 {P(archive_id), P(static_cast<int64_t>(kind)), P(id)}));
  if (r.size() == 0) return std::optional<StoredBody>();
  // The path comes from the file column, the random name given by CommitBlob, and not from the
  // blob's id.
  return std::optional<StoredBody>(
      StoredBody{bodies_->Path(archive_id, kind, r.Text(0, 0)), r.Int(0, 1)});
}

// Takes over the temporary file: it is moved into place or deleted, whichever way the call ends.
// Storing an id that already exists keeps the first body and returns false with that body's size,
// so an upload can be repeated without being counted twice.
base::Result<Store::CommitResult> PgStore::CommitBlob(std::string_view archive_id, BlobKind kind,
                                                      std::string_view id,
                                                      const std::string& temp_path, int64_t size,
                                                      int64_t quota) {
  // Declared before the lease, so that it covers a failed Acquire too. Until moved is set, leaving
  // the function unlinks the temporary file.
  struct Cleanup {
    const std::string& path;
    bool moved = false;
    ~Cleanup() {
      if (!moved) unlink(path.c_str());
    }
  } cleanup{temp_path};
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  auto head = VL_TRY(LockArchive(c, archive_id));
  if (!head) return base::Fail(NoArchive(archive_id));
  auto have = VL_TRY(Run(c, "read blob",
                         "SELECT size FROM blobs WHERE archive_id = $1 AND kind = $2 AND id = $3",
                         {P(archive_id), P(static_cast<int64_t>(kind)), P(id)}));
  if (have.size() > 0) return CommitResult{false, have.Int(0, 0)};
  // A quota of 0 or less means no limit. With 90 bytes stored and a quota of 100, a blob of 10
  // fits exactly and one of 20 is refused. The row lock keeps the stored count from changing
  // before the commit.
  if (quota > 0 && head->stored + size > quota) return base::Fail(ErrQuota);
  std::string file = base::NewUUID();
  // The body is in place before the row is committed, so a reader who finds the row also finds the
  // file. A crash in between leaves a file that no row names.
  VL_TRY(bodies_->Place(archive_id, kind, file, temp_path));
  cleanup.moved = true;
  // Gathers the insert, the usage update and the commit into one status, so a failure of any of
  // them reaches the single clean-up below.
  auto placed = [&]() -> base::Status {
    VL_TRY(Run(c, "record blob",
               "INSERT INTO blobs (archive_id, kind, id, file, size) VALUES ($1, $2, $3, $4, $5)",
               {P(archive_id), P(static_cast<int64_t>(kind)), P(id), P(file), P(size)}));
    VL_TRY(AddUsage(c, archive_id, size));
    return tx.Commit();
  }();
  if (!placed) {
    // No row names the body: it goes.
    bodies_->Remove(archive_id, kind, file);
    return base::Fail(placed.error());
  }
  return CommitResult{true, size};
}

// Returns false, without an error, when the archive or the blob does not exist.
base::Result<bool> PgStore::DeleteBlob(std::string_view archive_id, BlobKind kind,
                                       std::string_view id) {
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  auto head = VL_TRY(LockArchive(c, archive_id));
  if (!head) return false;
  auto r = VL_TRY(Run(c, "delete blob",
                      "DELETE FROM blobs WHERE archive_id = $1 AND kind = $2 AND id = $3 "
                      "RETURNING file, size",
                      {P(archive_id), P(static_cast<int64_t>(kind)), P(id)}));
  if (r.size() == 0) return false;
  // The size comes from the deleted row itself, so the amount given back is the amount CommitBlob
  // added.
  VL_TRY(AddUsage(c, archive_id, -r.Int(0, 1)));
  // The commit comes before the file is removed. In the reverse order, a failed commit would leave
  // a row naming a body that is gone.
  VL_TRY(tx.Commit());
  // The name was this body's alone: a new upload of the id gets another.
  bodies_->Remove(archive_id, kind, r.Text(0, 0));
  return true;
}

base::Result<std::optional<SnapshotInfo>> PgStore::Snapshot(std::string_view archive_id) {
  auto lease = VL_TRY(Acquire());
  auto r =
      VL_TRY(Run(lease.get(), "read snapshot",
                 "SELECT meta, file, size FROM snapshots WHERE archive_id = $1", {P(archive_id)}));
  if (r.size() == 0) return std::optional<SnapshotInfo>();
  return std::optional<SnapshotInfo>(SnapshotInfo{
      r.Text(0, 0), bodies_->Path(archive_id, BlobKind::kSnapshot, r.Text(0, 1)), r.Int(0, 2)});
}

// Stores the archive's single snapshot in place of any earlier one, under the same account lock as
// the blobs, as both count towards stored_bytes.
base::Status PgStore::PutSnapshot(std::string_view archive_id, const std::string& meta,
                                  const std::string& temp_path, int64_t size, int64_t quota) {
  struct Cleanup {
    const std::string& path;
    // Runs on every way out, also after Place has taken the file; the result of unlink is ignored,
    // so a path that is already gone does no harm.
    ~Cleanup() { unlink(path.c_str()); }
  } cleanup{temp_path};
  auto lease = VL_TRY(Acquire());
  PGconn* c = lease.get();
  Tx tx(c);
  VL_TRY(tx.Begin());
  auto head = VL_TRY(LockArchive(c, archive_id));
  if (!head) return base::Fail(NoArchive(archive_id));
  auto old = VL_TRY(Run(c, "read snapshot",
                        "SELECT file, size FROM snapshots WHERE archive_id = $1", {P(archive_id)}));
  std::string old_file = old.size() > 0 ? old.Text(0, 0) : "";
  int64_t old_size = old.size() > 0 ? old.Int(0, 1) : 0;
  // Only growth is checked, so an archive over its quota can still replace its snapshot with a
  // smaller one. With 120 bytes stored, a quota of 100 and an old snapshot of 50, a new one of 40
  // passes, while one of 60 would make 130 and is refused.
  if (quota > 0 && size > old_size && head->stored - old_size + size > quota) {
    return base::Fail(ErrQuota);
  }
  // Each body gets a new name, so a crash before the commit leaves the old meta with
  // the old body.
  std::string file = base::NewUUID();
  VL_TRY(bodies_->Place(archive_id, BlobKind::kSnapshot, file, temp_path));
  auto stored = [&]() -> base::Status {
    VL_TRY(Run(c, "store snapshot",
               "INSERT INTO snapshots (archive_id, meta, file, size) VALUES ($1, $2, $3, $4) "
               "ON CONFLICT (archive_id) DO UPDATE SET meta = EXCLUDED.meta, "
               "file = EXCLUDED.file, size = EXCLUDED.size",
               {P(archive_id), P(meta), P(file), P(size)}));
    // Only the difference is booked: going from 50 to 40 bytes adds -10. For a first snapshot
    // old_size is 0 and the whole size counts.
    VL_TRY(AddUsage(c, archive_id, size - old_size));
    return tx.Commit();
  }();
  if (!stored) {
    // The row still names the old body, so only the new file is removed.
    bodies_->Remove(archive_id, BlobKind::kSnapshot, file);
    return base::Fail(stored.error());
  }
  // Runs after the commit, when the row no longer names the old body. The name is empty if there
  // was no earlier snapshot.
  if (!old_file.empty()) bodies_->Remove(archive_id, BlobKind::kSnapshot, old_file);
  return base::Ok();
}

}  // namespace vellumark::server
