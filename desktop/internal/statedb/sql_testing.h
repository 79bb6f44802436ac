// Helpers for the state database's tests: temporary folders, raw SQL on a file, and
// textual dumps of rows and of the schema catalogue for comparisons.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "base/sqlite.h"
#include "base/testing.h"

namespace vellumark::statedb::testutil {

using base::testing::TempDir;

// Runs a SQL script on the file with a connection of its own (creating the file).
inline void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every row of the query, columns joined by "|", one line per row; NULL as "NULL",
// blobs as x'hex'.
inline std::string Dump(base::sqlite::Conn& c, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return std::string("ERROR: ") + sqlite3_errmsg(c.raw());
  }
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) out += '|';
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          out += "NULL";
          break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          static const char* hex = "0123456789abcdef";
          out += "x'";
          for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
            out += hex[p[k] >> 4];
            out += hex[p[k] & 15];
          }
          out += "'";
          break;
        }
        default:
          out += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
    }
    out += '\n';
  }
  sqlite3_finalize(st);
  return out;
}

inline std::string CollapseSpace(std::string s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != '(' && c != ')' && c != ',') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The schema as text: every table with its columns in order (name, type, NOT NULL,
// default, primary-key position, hidden); each table's definition text except for
// `files` and `messages`, whose texts record the columns that migrations appended (they
// have no table constraints beyond their columns); every index with its definition
// (including a partial index's condition) and key columns; and the seeded rows.
inline std::string Catalogue(base::sqlite::Conn& c) {
  std::string out;
  std::string objects =
      Dump(c,
           "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
           "ORDER BY type, name");
  std::istringstream lines(objects);
  std::string line;
  while (std::getline(lines, line)) {
    std::string type = line.substr(0, line.find('|'));
    std::string name = line.substr(line.find('|') + 1);
    out += type + " " + name + "\n";
    if (type == "table") {
      std::string cols = Dump(c,
                              "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM "
                              "pragma_table_xinfo('" +
                                  name + "') ORDER BY cid");
      out += cols;
      if (name != "files" && name != "messages") {
        out += CollapseSpace(Dump(c, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'"));
        out += "\n";
      }
    } else if (type == "index") {
      out += CollapseSpace(
          Dump(c, "SELECT tbl_name, sql FROM sqlite_master WHERE name = '" + name + "'"));
      out += "\n";
      out += Dump(c, "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo('" +
                         name + "')");
    }
  }
  for (const char* table :
       {"schema_meta", "log_apply_state", "chain_head", "retention_config", "purge_config"}) {
    out += std::string("rows ") + table + "\n" + Dump(c, std::string("SELECT * FROM ") + table);
  }
  return out;
}

}  // namespace vellumark::statedb::testutil
