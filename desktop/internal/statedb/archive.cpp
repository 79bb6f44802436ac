// Which archive the database holds. The binding lives beside the schema version in
// schema_meta, so a reset (which drops every table) forgets it too.
#include "base/format.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Row;
using base::sqlite::Text;

namespace {

constexpr std::string_view kArchiveKey = "archive_id";

base::Result<std::string> readArchiveID(Conn& c) {
  std::string id;
  auto row = c.QueryRow("SELECT value FROM schema_meta WHERE key = ?", {Text(kArchiveKey)},
                        [&](const Row& r) -> base::Status {
                          id = r.Text(0);
                          return base::Ok();
                        });
  if (!row) return base::Fail(base::Errorf("statedb: read archive id: %w", row.error()));
  return id;
}

}  // namespace

base::Result<std::string> DB::ArchiveID(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return readArchiveID(c);
}

base::Result<bool> DB::BindArchive(const base::Context& ctx, std::string_view archive_id,
                                   bool fresh) {
  VL_TRY(ctx.Err());
  if (archive_id.empty()) return base::Fail(base::Error::New("statedb: empty archive id"));
  std::string stored;
  {
    Conn c = Acquire();
    stored = VL_TRY(readArchiveID(c));
  }
  if (stored == archive_id && !fresh) return false;
  // Another archive's rows and cursor (or anything at all, for an archive just
  // created) would be shown as this archive's and hide its records below the cursor.
  const bool emptied = fresh || !stored.empty();
  if (emptied) VL_TRY(Reset(ctx));
  Conn c = Acquire();
  if (auto st = c.Run("INSERT OR REPLACE INTO schema_meta (key, value) VALUES (?, ?)",
                      {Text(kArchiveKey), Text(archive_id)});
      !st) {
    return base::Fail(base::Errorf("statedb: record archive id: %w", st.error()));
  }
  return emptied;
}

}  // namespace vellumark::statedb
