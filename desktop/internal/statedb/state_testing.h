// A fixture for tests that apply records to a fresh state database.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/sql_testing.h"

namespace vellumark::statedb::testutil {

struct Op {
  std::string op;
  std::string payload;
};

inline changelog::Decoded Record(uint64_t seq, const Op& op) {
  return changelog::Decoded{seq, "rec-" + std::to_string(seq), op.op, base::ToBytes(op.payload)};
}

inline std::string Key32(char fill) {
  return base::Base64Encode(base::Bytes(32, static_cast<uint8_t>(fill)));
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.Path("state.db"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }

  // Applies the ops as records with consecutive sequence numbers from `first`.
  base::Status ApplyOps(const std::vector<Op>& ops, uint64_t first) {
    std::vector<changelog::Decoded> recs;
    for (size_t i = 0; i < ops.size(); ++i) recs.push_back(Record(first + i, ops[i]));
    uint64_t last = ops.empty() ? first - 1 : first + ops.size() - 1;
    return db_->Apply(ctx_, recs,
                      changelog::Cursor{last, base::Bytes(32, static_cast<uint8_t>(last))});
  }

  std::string Dump(const std::string& sql) {
    base::sqlite::Conn c = db_->Acquire();
    return testutil::Dump(c, sql);
  }

  // Every row of every synced and settings table, and the full-text rows with whether
  // each is keyed by its message's rowid.
  std::string DumpAll() {
    std::string out;
    for (const char* t : {"devices", "accounts", "credentials", "mail_folders", "messages",
                          "sync_cursors", "file_folders", "files", "retention_rules",
                          "retention_config", "purge_config", "log_apply_state"}) {
      out += std::string(t) + "\n" + Dump(std::string("SELECT * FROM ") + t + " ORDER BY 1");
    }
    out += "messages_fts\n" +
           Dump(
               "SELECT f.msg_uuid, f.subject, f.sender, f.snippet, f.rowid = m.rowid FROM "
               "messages_fts f LEFT JOIN messages m ON m.msg_uuid = f.msg_uuid ORDER BY 1");
    return out;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace vellumark::statedb::testutil
