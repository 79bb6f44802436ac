// libpq at the boundary of the PostgreSQL store: query parameters, results, transactions
// and connections, each failure an error value naming the operation. Internal to
// pg_store.cpp and pg_shared.cpp.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "server/store.h"

namespace vellumark::server::pg {

// The LISTEN/NOTIFY channel of the processes sharing a database.
inline constexpr const char* kChannel = "vellumark";

// libpq's messages end in a newline.
inline std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "unknown error";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One query parameter, sent as text or (bytea) binary.
struct Param {
  std::string value;
  bool binary = false;
};
inline Param P(std::string_view s) { return {std::string(s), false}; }
inline Param P(base::ByteView b) { return {std::string(b.begin(), b.end()), true}; }
inline Param P(int64_t n) { return {std::to_string(n), false}; }
inline Param P(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return {buf, false};
}

// A result, cleared on destruction.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  ~Rows() { PQclear(r_); }
  Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Rows& operator=(Rows&&) = delete;

  bool ok() const {
    auto st = PQresultStatus(r_);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  std::string SQLState() const {
    const char* s = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
    return s ? s : "";
  }
  std::string Message() const { return Trimmed(PQresultErrorMessage(r_)); }
  int size() const { return PQntuples(r_); }
  bool Null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  int64_t Int(int row, int col) const {
    return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
  }
  base::Bytes Bytea(int row, int col) const {
    if (Null(row, col)) return {};
    size_t len = 0;
    unsigned char* p =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col)), &len);
    if (p == nullptr) return {};
    base::Bytes out(p, p + len);
    PQfreemem(p);
    return out;
  }

 private:
  PGresult* r_;
};

inline Rows Query(PGconn* c, const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  return Rows(PQexecParams(c, sql, static_cast<int>(params.size()), nullptr, values.data(),
                           lengths.data(), formats.data(), 0));
}

inline base::Error QueryError(const Rows& r, std::string_view what) {
  return base::Errorf("server: postgres %s: %s", what, r.Message());
}

// Runs a query that must succeed.
inline base::Result<Rows> Run(PGconn* c, std::string_view what, const char* sql,
                              const std::vector<Param>& params = {}) {
  Rows r = Query(c, sql, params);
  if (!r.ok()) return base::Fail(QueryError(r, what));
  return r;
}

// A transaction, rolled back unless committed.
class Tx {
 public:
  explicit Tx(PGconn* c) : c_(c) {}
  base::Status Begin() {
    VL_TRY(Run(c_, "begin", "BEGIN"));
    open_ = true;
    return base::Ok();
  }
  base::Status Commit() {
    open_ = false;
    VL_TRY(Run(c_, "commit", "COMMIT"));
    return base::Ok();
  }
  ~Tx() {
    if (open_) PQclear(PQexec(c_, "ROLLBACK"));
  }

 private:
  PGconn* c_;
  bool open_ = false;
};

// Opens a connection to `url`. Defaults come first, so the URL may override them: a
// bounded connect time, and TCP keep-alives so that a connection to a vanished server
// (one only listening for notices, say) fails within about a minute.
inline PGconn* Open(const std::string& url) {
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "application_name",
                        "dbname",
                        nullptr};
  const char* values[] = {"10", "30", "10", "3", "vellumark-server", url.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

inline base::Result<PGconn*> Connect(const std::string& url) {
  PGconn* c = Open(url);
  if (PQstatus(c) != CONNECTION_OK) {
    // The message names the server and the failure, never the password.
    std::string msg = Trimmed(PQerrorMessage(c));
    PQfinish(c);
    return base::Fail(base::Errorf("server: postgres connect: %s", msg));
  }
  return c;
}

// The text of a notice from `origin` (a NOTIFY payload, or a stored notice body).
inline std::string NoticeText(const std::string& origin, const Notice& n) {
  return origin + "\n" + n.Topic + "\n" + n.Archive + "\n" + n.Data;
}

}  // namespace vellumark::server::pg
