// The one binding of SQLite: the state database and the archive server's store use it.
//
// `Conn` is exclusive use of the one connection: while a `Conn` lives, no other thread
// runs a statement. `Stmt` is a prepared statement borrowed from the connection's cache;
// destroying it resets it, so its rows are always closed. Errors carry SQLite's own
// message as their text and an `SQLiteError` detail with the result codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumark::base::sqlite {

// Detail of every error that SQLite reported; find it with `base::As<SQLiteError>`.
struct SQLiteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...)
  int extended_code = 0;  // extended result code
};

// SQL NULL as a bind argument.
struct Null {};

// One bind argument. Texts and blobs are bound without copying: they must outlive the
// statement's execution.
using Value = std::variant<Null, int64_t, std::string_view, base::ByteView>;

// NULL for the empty text, the text otherwise.
inline Value TextOrNull(std::string_view s) { return s.empty() ? Value(Null{}) : Value(s); }
// NULL for 0, the number otherwise.
inline Value IntOrNull(int64_t n) { return n == 0 ? Value(Null{}) : Value(n); }
inline Value Int(int64_t n) { return Value(n); }
inline Value Bool(bool b) { return Value(int64_t{b ? 1 : 0}); }
inline Value Text(std::string_view s) { return Value(s); }
inline Value Blob(base::ByteView b) { return Value(b); }

class Stmt;

// A row of a running query; valid only inside the callback it is handed to.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool IsNull(int col) const;
  int64_t Int(int col) const;                // NULL reads as 0
  std::string Text(int col) const;           // NULL reads as ""
  std::string_view TextView(int col) const;  // valid until the next step
  base::Bytes Blob(int col) const;           // NULL reads as empty

 private:
  sqlite3_stmt* stmt_;
};

// A cached prepared statement, bound and stepped by its holder. Not copyable; the
// destructor resets the statement and clears its bindings.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  base::Status Bind(std::initializer_list<Value> args);
  // Binds one parameter; the first is 1.
  base::Status Bind(int index, const Value& v);
  // Advances to the next row: true when a row is available, false when done.
  base::Result<bool> Step();
  Row Current() const { return Row(stmt_); }
  // Resets for another execution with new bindings.
  void Reset();

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache's flag, or nullptr for an uncached statement
};

// Hands each row to the reader; the reader's first error ends the query.
using RowReader = std::function<base::Status(const Row&)>;

class Connection;

// Exclusive use of the connection. Obtained from `Connection::Acquire`; holding it
// blocks every other user of the connection.
class Conn {
 public:
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = delete;

  // Runs a script of one or more statements without parameters.
  base::Status Exec(std::string_view sql);
  // Prepares (or takes from the cache) one statement.
  base::Result<Stmt> Prepare(std::string_view sql);
  // Runs one statement to completion and returns the number of rows it changed.
  base::Result<int64_t> Run(std::string_view sql, std::initializer_list<Value> args = {});
  // Runs one query and hands every row to `reader`; the reader's first error is
  // returned, otherwise the first stepping error. The statement is always reset.
  base::Status Query(std::string_view sql, std::initializer_list<Value> args,
                     const RowReader& reader);
  // Runs a query expected to give at most one row; returns whether one came.
  base::Result<bool> QueryRow(std::string_view sql, std::initializer_list<Value> args,
                              const RowReader& reader);

  // The rowid of the last row inserted on the connection.
  int64_t LastInsertRowid() const;

  sqlite3* raw() const;

 private:
  friend class Connection;
  friend class Tx;
  Conn(Connection* c, std::unique_lock<std::mutex> lock) : c_(c), lock_(std::move(lock)) {}
  Connection* c_;
  std::unique_lock<std::mutex> lock_;
};

// One transaction on a held connection, which must outlive it. Rolls back on
// destruction unless committed.
class Tx {
 public:
  static base::Result<Tx> Begin(Conn& conn, std::string_view begin_sql = "BEGIN");
  Tx(Tx&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Conn& conn() { return *conn_; }
  base::Status Commit();
  void Rollback();

 private:
  explicit Tx(Conn& conn) : conn_(&conn) {}
  Conn* conn_;
  bool done_ = false;
};

// How `Connection::Open` opens a file.
struct OpenOptions {
  // The prefix of the binding's own errors ("<name>: database is closed").
  std::string name = "sqlite";
  // Read only, and never creates the file.
  bool read_only = false;
  // How long a statement waits for another connection's lock before SQLITE_BUSY.
  int busy_timeout_ms = 5000;
};

// The one connection to a database file, shared by all threads. Thread-safe.
class Connection {
 public:
  // Opens (creating when missing, unless read only) the file; nothing is read or
  // written yet.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        OpenOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the connection and takes it.
  Conn Acquire();
  // Takes the connection when no one holds it; nullopt otherwise.
  std::optional<Conn> TryAcquire();
  // Finalizes the cached statements (for example after the schema was dropped).
  void ClearCache(const Conn&);
  // Closes the handle; later use fails with "<name>: database is closed".
  base::Status Close();

 private:
  friend class Conn;
  friend class Tx;
  Connection(sqlite3* db, std::string name) : db_(db), name_(std::move(name)) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::mutex mu_;
  sqlite3* db_;
  const std::string name_;
  std::unordered_map<std::string, std::unique_ptr<Cached>> cache_;
};

// The error SQLite reports for `code` on `db`.
base::Error SQLiteFailure(sqlite3* db, int code);

}  // namespace vellumark::base::sqlite
