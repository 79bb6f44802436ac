// Provider purge: archived old mail is moved from the account's mailboxes to the
// provider's Trash over IMAP, never touching the archive. A message is moved only when
// its record is applied here, the archive server holds its archived copy, and the
// provider's message, fetched and compared, has the archived content; it is looked for
// by its stored UID while the mailbox keeps its UIDVALIDITY, otherwise by its exact
// Message-ID.
#include "desktop/internal/app/provider_purge.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/app/accounts.h"

namespace vellumark::app {

namespace {

// UIDs per move command.
constexpr size_t kMoveSlice = 200;
// Messages fetched at once to compare them with their archived copies.
constexpr size_t kProofGroup = 16;

bool HasAttribute(const imapclient::ListEntry& e, std::string_view attr) {
  return std::any_of(e.Attributes.begin(), e.Attributes.end(),
                     [&](const std::string& a) { return base::EqualFold(a, attr); });
}

bool Selectable(const imapclient::ListEntry& e) {
  return !HasAttribute(e, "\\Noselect") && !HasAttribute(e, "\\NonExistent");
}

}  // namespace

bool LeftOutOfPurge(const imapclient::ListEntry& mailbox,
                    const std::vector<imapclient::NamespacePrefix>& personal) {
  imapclient::Role r = imapclient::RoleOf(mailbox, personal);
  return r == imapclient::Role::Trash || r == imapclient::Role::Junk;
}

namespace {

struct LogoutGuard {
  Mailbox* mb;
  const base::Context& ctx;
  ~LogoutGuard() { (void)mb->Logout(ctx); }
};

// A message located at the provider.
struct Located {
  uint32_t uid = 0;
  const statedb::PurgeCandidateRow* row = nullptr;
};

}  // namespace

void MailboxRoles::Note(std::string_view account, const std::vector<imapclient::ListEntry>& listed,
                        const std::vector<imapclient::NamespacePrefix>& personal) {
  std::map<std::string, bool> roles;
  for (const auto& e : listed) roles[e.Name] = app::LeftOutOfPurge(e, personal);
  std::lock_guard lock(roles_mu_);
  left_out_[std::string(account)] = std::move(roles);
}

bool MailboxRoles::LeftOut(std::string_view account, std::string_view mailbox) const {
  {
    std::lock_guard lock(roles_mu_);
    auto a = left_out_.find(account);
    if (a != left_out_.end()) {
      auto m = a->second.find(std::string(mailbox));
      if (m != a->second.end()) return m->second;
    }
  }
  imapclient::Role r = imapclient::RoleFromName(mailbox, {}).first;
  return r == imapclient::Role::Trash || r == imapclient::Role::Junk;
}

base::Result<std::unique_ptr<Mailbox>> ProviderPurge::openMailbox(const base::Context& ctx,
                                                                  std::string_view account_id) {
  statedb::AccountView a = VL_TRY(FindAccount(ctx, *cfg_.Store, account_id));
  auto cred = VL_TRYF(cfg_.Store->AccountCredential(ctx, a.UUID), "app: load credential: %w");
  auto connected = accounts_.Login(ctx, a, cred);
  if (!connected) return base::Fail(base::Errorf("app: imap connect: %w", connected.error()));
  return std::move(*connected);
}

base::Status ProviderPurge::BackfillProviderUIDs(const base::Context& ctx,
                                                 std::string_view account) {
  std::unique_ptr<Mailbox> mb = VL_TRY(openMailbox(ctx, account));
  LogoutGuard logout{mb.get(), ctx};
  auto listed = VL_TRYF(mb->ListMailboxes(ctx), "app: list mailboxes: %w");
  for (const auto& e : listed) {
    VL_TRY(ctx.Err());
    if (!Selectable(e)) continue;
    auto archived = cfg_.Store->FolderMessageIDs(ctx, account, e.Name);
    if (!archived || archived->empty()) continue;
    auto map = mb->MessageIDMap(ctx, e.Name);
    if (!map) {
      base::Logf("app: backfill map %q: %v", e.Name, map.error());
      continue;
    }
    std::vector<std::pair<std::string, uint32_t>> found;
    for (const auto& [msg, message_id] : *archived) {
      auto it = map->IDs.find(message_id);
      if (it != map->IDs.end()) found.emplace_back(msg, it->second);
    }
    auto st = cfg_.Store->SetProviderUIDs(ctx, found, map->UIDValidity);
    if (!st) {
      for (const auto& [msg, uid] : found) base::Logf("app: backfill set %s: %v", msg, st.error());
    }
  }
  return base::Ok();
}

base::Status ProviderPurge::RunProviderPurge(const base::Context& ctx, std::string_view account,
                                             std::chrono::sys_seconds cutoff,
                                             const ProgressFunc& progress,
                                             ProviderPurgeResult* result) {
  ProviderPurgeResult discard;
  ProviderPurgeResult& out = result != nullptr ? *result : discard;
  out = ProviderPurgeResult{};

  auto rows = VL_TRY(cfg_.Store->PurgeCandidates(ctx, cutoff.time_since_epoch().count()));
  std::map<std::string, std::vector<const statedb::PurgeCandidateRow*>> groups;
  for (const auto& r : rows) {
    if (r.AccountUUID != account || r.DurableSeq == 0 || r.Mailbox.empty()) continue;
    groups[r.Mailbox].push_back(&r);
  }
  if (groups.empty()) return base::Ok();
  if (cfg_.Server == nullptr) {
    return base::Fail(base::Error::New("app: provider purge needs the archive server"));
  }

  std::unique_ptr<Mailbox> mb = VL_TRY(openMailbox(ctx, account));
  LogoutGuard logout{mb.get(), ctx};
  auto listed = VL_TRYF(mb->ListMailboxes(ctx), "app: resolve trash mailbox: %w");
  auto personal = VL_TRYF(mb->PersonalNamespaces(ctx), "app: resolve trash mailbox: %w");
  std::string trash =
      VL_TRYF(imapclient::PickTrashMailbox(listed, personal), "app: resolve trash mailbox: %w");
  // Mailboxes a purge never moves from: the Trash itself (moving Trash into Trash is at
  // best a no-op) and junk mail, which was never wanted; by role, whatever their names.
  std::set<std::string> left_out;
  for (const auto& e : listed) {
    if (app::LeftOutOfPurge(e, personal)) left_out.insert(e.Name);
  }
  left_out.insert(trash);
  roles_.Note(account, listed, personal);

  int64_t total = 0;
  for (auto it = groups.begin(); it != groups.end();) {
    if (left_out.count(it->first) != 0) {
      // Already where a purge would put it, or junk: not moved, and said so.
      out.Skipped += static_cast<int64_t>(it->second.size());
      it = groups.erase(it);
      continue;
    }
    total += static_cast<int64_t>(it->second.size());
    ++it;
  }

  for (const auto& [mailbox, candidates] : groups) {
    VL_TRY(ctx.Err());
    auto validity = mb->UIDValidityOf(ctx, mailbox);
    if (!validity) {
      base::Logf("app: purge uidvalidity %q: %v", mailbox, validity.error());
      continue;
    }
    // Stored UIDs of the current numbering, checked against what the mailbox holds: a
    // message moved away since (by an earlier purge or by the user) is not there.
    std::vector<uint32_t> stored;
    for (const auto* c : candidates) {
      if (c->ProviderUID != 0 && c->UIDValidity == *validity) stored.push_back(c->ProviderUID);
    }
    auto present_list = mb->PresentUIDs(ctx, mailbox, stored);
    if (!present_list) {
      base::Logf("app: purge uids %q: %v", mailbox, present_list.error());
      continue;
    }
    std::set<uint32_t> present(present_list->begin(), present_list->end());

    std::vector<Located> located;
    for (const auto* c : candidates) {
      uint32_t uid = 0;
      if (c->ProviderUID != 0 && c->UIDValidity == *validity && present.count(c->ProviderUID)) {
        uid = c->ProviderUID;
      } else if (!c->MessageID.empty()) {
        auto found = mb->SearchByMessageID(ctx, mailbox, c->MessageID);
        if (found && found->second) uid = found->first;
      }
      if (uid == 0) {
        ++out.Skipped;
        continue;
      }
      located.push_back(Located{uid, c});
    }
    // Two archived messages never share one message at the provider: the first proven
    // to be it takes it.
    std::set<uint32_t> taken;

    for (size_t start = 0; start < located.size(); start += kMoveSlice) {
      VL_TRY(ctx.Err());
      size_t end = std::min(located.size(), start + kMoveSlice);
      // The provider's message must be the archived one: its bytes, fetched now, have
      // the archived message's content digest and size. A message that fails the proof
      // (another message under the same Message-ID or UID, or one whose archived digest
      // cannot be known here) stays where it is.
      std::vector<bool> proven(end - start, false);
      for (size_t group = start; group < end; group += kProofGroup) {
        size_t group_end = std::min(end, group + kProofGroup);
        std::vector<uint32_t> want;
        for (size_t i = group; i < group_end; ++i) want.push_back(located[i].uid);
        auto raw = mb->FetchRaw(ctx, mailbox, want);
        if (!raw) {
          base::Logf("app: provider purge %q moved %d before error: %v", mailbox, out.Moved,
                     raw.error());
          return base::Fail(base::Errorf("app: fetch %q for comparison: %w", mailbox, raw.error()));
        }
        for (size_t i = group; i < group_end; ++i) {
          auto it = raw->find(located[i].uid);
          if (it == raw->end()) continue;
          const auto* row = located[i].row;
          auto archived =
              ids_.ArchivedDigest(ctx, row->MsgUUID, row->ContentDigest, row->ContentSize);
          if (!archived) {
            base::Logf("app: provider purge: archived copy of %s: %v", row->MsgUUID,
                       archived.error());
            continue;
          }
          proven[i - start] = archived->has_value() && DigestMessage(it->second) == **archived;
        }
      }
      // The archived copy of each message of the slice must be on the archive server.
      std::map<uint32_t, const statedb::PurgeCandidateRow*> slice;
      for (size_t i = start; i < end; ++i) {
        if (!proven[i - start] || !taken.insert(located[i].uid).second) {
          ++out.Skipped;
          continue;
        }
        auto head = cfg_.Server->HeadObject(ctx, located[i].row->MsgUUID);
        if (!head) {
          base::Logf("app: provider purge %q moved %d before error: %v", mailbox, out.Moved,
                     head.error());
          return base::Fail(
              base::Errorf("app: check archived copy in %q: %w", mailbox, head.error()));
        }
        if (!head->Present || head->Size <= 0) {
          ++out.Skipped;
          continue;
        }
        slice.emplace(located[i].uid, located[i].row);
      }
      if (slice.empty()) continue;
      std::vector<uint32_t> uids;
      for (const auto& [uid, row] : slice) uids.push_back(uid);
      auto moved = mb->MoveToTrash(ctx, mailbox, trash, uids);
      if (!moved) {
        base::Logf("app: provider purge %q moved %d before error: %v", mailbox, out.Moved,
                   moved.error());
        return base::Fail(base::Errorf("app: move %q to trash: %w", mailbox, moved.error()));
      }
      int64_t n = 0;
      for (uint32_t uid : *moved) {
        auto it = slice.find(uid);
        if (it == slice.end()) continue;
        ++n;
        out.FreedBytes += it->second->Size;
      }
      // Gone between the search and the move: not moved by this run.
      out.Skipped += static_cast<int64_t>(slice.size()) - n;
      out.Moved += n;
      out.MovedByMailbox[mailbox] += n;
      if (progress) progress(SyncProgress{std::string(account), mailbox, out.Moved, total});
    }
  }
  return base::Ok();
}

}  // namespace vellumark::app
