// The completeness check after a run: every UID a mailbox holds at the server against
// what this device knows of it. A UID is archived when the run met it and archived it
// (or found it archived already); it is missing with a reason when its record was
// refused or it was too large, "not yet fetched" when it lies above the mailbox's cursor
// (or the mailbox was renumbered since), and missing without a known reason when the
// cursor passed it but no run met it. UIDs below where this device began to keep track
// (a cursor taken over from another device or an older version) are taken as archived.
#include <chrono>
#include <map>

#include "desktop/internal/app/archive.h"

namespace vellumark::app {

base::Result<statedb::Completeness> Archiver::checkMailbox(const base::Context& ctx, Mailbox& mb,
                                                           const std::string& account,
                                                           const std::string& mailbox) {
  auto server = VL_TRY(mb.MailboxUIDs(ctx, mailbox));
  statedb::SyncCursor cur = VL_TRY(cfg_.Store->GetSyncCursor(ctx, account, mailbox));
  auto tracking = VL_TRY(cfg_.Store->MailboxTracking(ctx, account, mailbox));
  auto known = VL_TRY(cfg_.Store->MailboxUIDs(ctx, account, mailbox, server.UIDValidity));
  std::map<uint32_t, const statedb::MailboxUID*> by_uid;
  for (const auto& u : known) by_uid.emplace(u.UID, &u);

  statedb::Completeness k;
  k.AccountUUID = account;
  k.Mailbox = mailbox;
  k.UIDValidity = server.UIDValidity;
  k.ServerCount = std::max<int64_t>(server.Exists, static_cast<int64_t>(server.UIDs.size()));
  k.CheckedAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  bool same_numbering = cur.UIDValidity == server.UIDValidity;
  bool tracked = tracking && tracking->first == server.UIDValidity;
  for (uint32_t uid : server.UIDs) {
    auto it = by_uid.find(uid);
    if (it != by_uid.end()) {
      const auto& u = *it->second;
      if (!u.MsgUUID.empty()) continue;
      ++k.Missing;
      if (u.Reason == "too_large") {
        ++k.TooLarge;
      } else {
        ++k.Refused;
      }
      continue;
    }
    if (!same_numbering || uid > cur.UIDNext) {
      ++k.Missing;
      ++k.NotFetched;
      continue;
    }
    if (tracked && uid >= tracking->second) ++k.Missing;  // passed over, reason unknown
  }
  // A count above the UIDs listed: messages the listing did not show.
  if (static_cast<int64_t>(server.UIDs.size()) < k.ServerCount) {
    int64_t unlisted = k.ServerCount - static_cast<int64_t>(server.UIDs.size());
    k.Missing += unlisted;
    k.NotFetched += unlisted;
  }
  return k;
}

}  // namespace vellumark::app
