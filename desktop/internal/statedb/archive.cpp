// Which archive the database holds. The binding lives beside the schema version in
// schema_meta, so a reset (which drops every table) forgets it too.
#include <charconv>
#include <string>

#include "base/format.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Row;
using base::sqlite::Text;

namespace {

// BindArchive compares the id under this key with the one it is given to decide whether the rows
// already held may stay.
constexpr std::string_view kArchiveKey = "archive_id";

constexpr std::string_view kCreatedKey = "archive_created_at";
constexpr std::string_view kSessionEndedKey = "session_ended";

// A key with no row leaves `value` empty and is still a success, so callers can't tell an absent
// key from an empty value. `what` goes only into the error text.
base::Result<std::string> readMeta(Conn& c, std::string_view key, std::string_view what) {
  std::string value;
  auto row = c.QueryRow("SELECT value FROM schema_meta WHERE key = ?", {Text(key)},
                        [&](const Row& r) -> base::Status {
                          value = r.Text(0);
                          return base::Ok();
                        });
  if (!row) return base::Fail(base::Errorf("statedb: read %s: %w", what, row.error()));
  return value;
}

// An empty value deletes the row instead of storing "", which matches readMeta returning "" for a
// missing key. Setters clear an entry this way.
base::Status writeMeta(Conn& c, std::string_view key, std::string_view value,
                       std::string_view what) {
  auto st = value.empty() ? c.Run("DELETE FROM schema_meta WHERE key = ?", {Text(key)})
                          : c.Run("INSERT OR REPLACE INTO schema_meta (key, value) VALUES (?, ?)",
                                  {Text(key), Text(value)});
  if (!st) return base::Fail(base::Errorf("statedb: record %s: %w", what, st.error()));
  return base::Ok();
}

base::Result<std::string> readArchiveID(Conn& c) { return readMeta(c, kArchiveKey, "archive id"); }

}  // namespace

base::Result<std::string> DB::ArchiveID(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return readArchiveID(c);
}

// Returns true when the database was reset. With "A" stored, binding "B" resets and returns true,
// and binding "A" again returns false unless `fresh` is set. With nothing stored and `fresh`
// false, the id is recorded, existing rows stay and the result is false.
base::Result<bool> DB::BindArchive(const base::Context& ctx, std::string_view archive_id,
                                   bool fresh) {
  VL_TRY(ctx.Err());
  if (archive_id.empty()) return base::Fail(base::Error::New("statedb: empty archive id"));
  std::string stored;
  {
    // The block ends this connection's life before Reset runs; a new one is acquired afterwards.
    Conn c = Acquire();
    stored = VL_TRY(readArchiveID(c));
  }
  if (stored == archive_id && !fresh) return false;
  // Another archive's rows and cursor (or anything at all, for an archive just
  // created) would be shown as this archive's and hide its records below the cursor.
  const bool emptied = fresh || !stored.empty();
  if (emptied) VL_TRY(Reset(ctx));
  Conn c = Acquire();
  // Must follow the reset, which would drop the new binding along with the old.
  VL_TRY(writeMeta(c, kArchiveKey, archive_id, "archive id"));
  return emptied;
}

base::Result<int64_t> DB::ArchiveCreatedAt(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  std::string text = VL_TRY(readMeta(c, kCreatedKey, "archive creation"));
  int64_t at = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
  // The whole text must be a non-negative number. Empty text, "12x" and "-5" each give 0, the same
  // answer as when no time was recorded.
  if (ec != std::errc() || end != text.data() + text.size() || at < 0) return int64_t{0};
  return at;
}

base::Status DB::SetArchiveCreatedAt(const base::Context& ctx, int64_t at) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  // Zero or a negative time becomes empty text, so the row is deleted and ArchiveCreatedAt reads
  // 0.
  return writeMeta(c, kCreatedKey, at > 0 ? std::to_string(at) : "", "archive creation");
}

base::Result<std::string> DB::SessionEnded(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return readMeta(c, kSessionEndedKey, "session end");
}

// An empty reason removes the entry, after which SessionEnded returns "".
base::Status DB::SetSessionEnded(const base::Context& ctx, std::string_view reason) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return writeMeta(c, kSessionEndedKey, reason, "session end");
}

}  // namespace vellumark::statedb
