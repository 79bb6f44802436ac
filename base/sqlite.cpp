/*
 * Runs SQL on one SQLite connection that threads share through a mutex. Acquire hands out a Conn
 * that holds the lock; the Conn prepares statements, binds arguments and steps through rows, and a
 * cached statement becomes free again when its Stmt is destroyed. Failed result codes turn into
 * errors that carry an SQLiteError. Statements and transactions have to end before their Conn
 * does, because its lock is what guards the handle and the cache.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include "base/format.h"

namespace vellumark::base::sqlite {
namespace {

base::Error Closed(const std::string& name) { return base::Errorf("%s: database is closed", name); }

}  // namespace

base::Error SQLiteFailure(sqlite3* db, int code) {
  std::string text;
  int extended = code;
  if (db != nullptr) {
    extended = sqlite3_extended_errcode(db);
    // The connection's message belongs to its last failed call; for codes returned
    // without one (for example by sqlite3_open_v2 on a missing handle) use the code's.
    if (sqlite3_errcode(db) == (code & 0xff) || sqlite3_extended_errcode(db) == code) {
      text = sqlite3_errmsg(db);
    }
  }
  if (text.empty()) text = sqlite3_errstr(code);
  // The low byte of a result code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff
  // gives 19, SQLITE_CONSTRAINT.
  return base::Error::WithDetail(SQLiteError{code & 0xff, extended}, std::move(text));
}

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Row::TextView(int col) const {
  // This call comes before sqlite3_column_bytes because it may convert the value to UTF-8, and the
  // length has to be that of the converted text.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Row::Text(int col) const { return std::string(TextView(col)); }

base::Bytes Row::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return base::Bytes(b, b + sqlite3_column_bytes(stmt_, col));
}

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), in_use_(o.in_use_) {
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  // With a flag the statement belongs to the cache: it is reset, its pointers to the caller's data
  // are dropped, and it is marked free. Without one this object is the sole owner and finalizes
  // it.
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

base::Status Stmt::Bind(int i, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(v)) {
    rc = sqlite3_bind_null(stmt_, i);
  } else if (const auto* n = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, i, *n);
  } else if (const auto* s = std::get_if<std::string_view>(&v)) {
    // A zero-length text must stay text, not NULL: give SQLite a valid pointer.
    rc = sqlite3_bind_text64(stmt_, i, s->empty() ? "" : s->data(), s->size(), SQLITE_STATIC,
                             SQLITE_UTF8);
  } else if (const auto* b = std::get_if<base::ByteView>(&v)) {
    // A null data pointer would bind NULL, so an empty blob goes in as a zeroblob of length 0.
    rc = b->empty() ? sqlite3_bind_zeroblob(stmt_, i, 0)
                    : sqlite3_bind_blob64(stmt_, i, b->data(), b->size(), SQLITE_STATIC);
  }
  if (rc != SQLITE_OK) return base::Fail(SQLiteFailure(db_, rc));
  return base::Ok();
}

base::Status Stmt::Bind(std::initializer_list<Value> args) {
  int i = 0;
  // Surplus arguments fail with SQLITE_RANGE, while parameters left without an argument keep their
  // binding, which is NULL on a fresh statement.
  for (const Value& v : args) VL_TRY(Bind(++i, v));
  return base::Ok();
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(SQLiteFailure(db_, rc));
}

sqlite3* Conn::raw() const { return c_->db_; }

int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(c_->db_); }

base::Status Conn::Exec(std::string_view sql) {
  if (c_->db_ == nullptr) return base::Fail(Closed(c_->name_));
  // sqlite3_exec needs a terminating zero, which a string_view may lack. It stops at the first
  // statement that fails, and Exec does not undo the ones before it.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(c_->db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Fail(base::Error::WithDetail(
        SQLiteError{rc & 0xff, sqlite3_extended_errcode(c_->db_)}, std::move(m)));
  }
  return base::Ok();
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3* db = c_->db_;
  if (db == nullptr) return base::Fail(Closed(c_->name_));
  // The key is the exact SQL text. If compiling fails, the entry stays with a null stmt and the
  // next call with that text tries again.
  auto& slot = c_->cache_[std::string(sql)];
  if (!slot) slot = std::make_unique<Connection::Cached>();
  if (slot->stmt != nullptr && !slot->in_use) {
    slot->in_use = true;
    return Stmt(db, slot->stmt, &slot->in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  // False when the cached statement is in use, as when a reader runs the same query again. Sharing
  // it would disturb the outer rows, so the inner caller gets a statement of its own.
  bool cache = slot->stmt == nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(SQLiteFailure(db, rc));
  }
  if (stmt == nullptr) return base::Fail(base::Errorf("%s: empty statement", c_->name_));
  if (!cache) return Stmt(db, stmt, nullptr);  // the cached one is busy (nested use)
  slot->stmt = stmt;
  slot->in_use = true;
  return Stmt(db, stmt, &slot->in_use);
}

base::Result<int64_t> Conn::Run(std::string_view sql, std::initializer_list<Value> args) {
  Stmt st = VL_TRY(Prepare(sql));
  VL_TRY(st.Bind(args));
  while (VL_TRY(st.Step())) {
  }
  // SQLite sets this count on INSERT, UPDATE and DELETE; other statements leave it unchanged.
  return static_cast<int64_t>(sqlite3_changes64(c_->db_));
}

base::Status Conn::Query(std::string_view sql, std::initializer_list<Value> args,
                         const RowReader& reader) {
  Stmt st = VL_TRY(Prepare(sql));
  VL_TRY(st.Bind(args));
  while (VL_TRY(st.Step())) {
    VL_TRY(reader(st.Current()));
  }
  return base::Ok();
}

base::Result<bool> Conn::QueryRow(std::string_view sql, std::initializer_list<Value> args,
                                  const RowReader& reader) {
  Stmt st = VL_TRY(Prepare(sql));
  VL_TRY(st.Bind(args));
  if (!VL_TRY(st.Step())) return false;
  VL_TRY(reader(st.Current()));
  return true;
}

base::Result<Tx> Tx::Begin(Conn& conn, std::string_view begin_sql) {
  VL_TRY(conn.Exec(begin_sql));
  return Tx(conn);
}

Tx::~Tx() {
  if (!done_) Rollback();
}

base::Status Tx::Commit() {
  if (done_) return base::Fail(base::Errorf("%s: transaction already finished", conn_->c_->name_));
  auto st = conn_->Exec("COMMIT");
  if (!st) {
    // A failed COMMIT may leave the transaction open (for example SQLITE_BUSY).
    Rollback();
    return st;
  }
  done_ = true;
  return base::Ok();
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  // Autocommit is off only inside an open transaction. SQLite may end one by itself on some
  // errors, such as a full disk, and a ROLLBACK would then fail.
  if (conn_->raw() != nullptr && sqlite3_get_autocommit(conn_->raw()) == 0) {
    (void)conn_->Exec("ROLLBACK");
  }
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                           OpenOptions options) {
  sqlite3* db = nullptr;
  int mode = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // NOMUTEX turns off SQLite's own locking of the connection, so mu_ has to keep threads apart.
  // EXRESCODE makes calls return extended codes, hence the & 0xff where a primary code is wanted.
  int rc = sqlite3_open_v2(path.c_str(), &db, mode | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which must be closed, but only after its message has
    // been read.
    base::Error err = SQLiteFailure(db, rc);
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return std::unique_ptr<Connection>(new Connection(db, std::move(options.name)));
}

Connection::~Connection() { (void)Close(); }

// The mutex is not recursive: a thread that already holds a Conn must not call this or Close().
Conn Connection::Acquire() { return Conn(this, std::unique_lock<std::mutex>(mu_)); }

std::optional<Conn> Connection::TryAcquire() {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Conn(this, std::move(lock));
}

void Connection::ClearCache(const Conn&) {
  for (auto& [sql, slot] : cache_) {
    // Busy statements stay, since a Stmt still uses them and their flag. The Conn parameter is
    // there because cache_ may be touched only under the lock.
    if (slot->stmt != nullptr && !slot->in_use) {
      sqlite3_finalize(slot->stmt);
      slot->stmt = nullptr;
    }
  }
  std::erase_if(cache_, [](const auto& kv) { return kv.second->stmt == nullptr; });
}

base::Status Connection::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return base::Ok();
  // Finalized first because sqlite3_close_v2 keeps the connection alive while statements remain.
  // Those in use are not spared, so no cached Stmt may outlive its Conn.
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = db_;
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Fail(SQLiteFailure(db, rc));
  return base::Ok();
}

}  // namespace vellumark::base::sqlite
