// The state database's names for the SQLite binding of base/sqlite.h.
#pragma once

#include "base/sqlite.h"

namespace vellumark::statedb {

using base::sqlite::Blob;
using base::sqlite::Bool;
using base::sqlite::Conn;
using base::sqlite::Connection;
using base::sqlite::Int;
using base::sqlite::IntOrNull;
using base::sqlite::Null;
using base::sqlite::Row;
using base::sqlite::RowReader;
using base::sqlite::SQLiteError;
using base::sqlite::SQLiteFailure;
using base::sqlite::Stmt;
using base::sqlite::Text;
using base::sqlite::TextOrNull;
using base::sqlite::Tx;
using base::sqlite::Value;

}  // namespace vellumark::statedb
