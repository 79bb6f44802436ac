/*
 * Gathers the further folders of messages archived already and writes them to the log. NoteCopy
 * checks a (message, folder) pair against the batch, then against the state database, and puts
 * what is new in a FolderAdds. AppendFolderAdds turns that into records and hands them to the sync
 * engine in slices, in the order they were noted.
 */
#include "desktop/internal/app/membership.h"

#include <algorithm>

#include "base/format.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/sync/errors.h"

namespace vellumark::app {

bool FolderAdds::Has(std::string_view msg, std::string_view folder) const {
  return std::any_of(adds_.begin(), adds_.end(),
                     [&](const auto& a) { return a.first == msg && a.second == folder; });
}

void FolderAdds::Add(std::string msg, std::string folder) {
  // Empty ids and pairs held already are dropped silently, so callers need not check first.
  if (msg.empty() || folder.empty() || Has(msg, folder)) return;
  adds_.emplace_back(std::move(msg), std::move(folder));
}

std::vector<sync::RecordInput> FolderAdds::Records() const {
  std::vector<sync::RecordInput> out;
  out.reserve(adds_.size());
  for (const auto& [msg, folder] : adds_) {
    changelog::MsgFolderPayload p{msg, folder};
    out.push_back({std::string(changelog::op::kMsgFolderAdded), base::ToBytes(Encode(p))});
  }
  return out;
}

base::Status NoteCopy(const base::Context& ctx, statedb::DB& store, const std::string& msg,
                      const std::string& folder, FolderAdds* adds) {
  if (folder.empty() || adds->Has(msg, folder)) return base::Ok();
  auto state = VL_TRYF(store.MessageState(ctx, msg), "app: read message state: %w");
  if (!state.Exists) return base::Ok();
  bool in = VL_TRYF(store.InFolder(ctx, msg, folder), "app: read message folders: %w");
  if (!in) adds->Add(msg, folder);
  return base::Ok();
}

base::Status AppendFolderAdds(const base::Context& ctx, sync::Engine& engine,
                              const FolderAdds& adds) {
  std::vector<sync::RecordInput> all = adds.Records();
  // A message with many labels could take a batch past what one append may carry.
  for (size_t at = 0; at < all.size(); at += sync::kMaxAppendBatch) {
    // With a limit of 100, 250 records would go out as 0-99, 100-199 and 200-249; std::min keeps
    // the last slice inside the vector.
    std::vector<sync::RecordInput> records(
        all.begin() + static_cast<std::ptrdiff_t>(at),
        all.begin() +
            static_cast<std::ptrdiff_t>(std::min(all.size(), at + sync::kMaxAppendBatch)));
    auto appended = engine.AppendRecords(ctx, records);
    // The same slice is sent once more after the pull. A second conflict is returned as an error,
    // with the earlier slices already appended.
    if (!appended && base::Is(appended.error(), sync::ErrChainConflict)) {
      VL_TRYF(engine.PullAndApply(ctx), "app: record message folders: %w");
      appended = engine.AppendRecords(ctx, records);
    }
    if (!appended) {
      return base::Fail(base::Errorf("app: record message folders: %w", appended.error()));
    }
  }
  return base::Ok();
}

}  // namespace vellumark::app
