// The archiving run: every selectable mailbox of every connected account, batch by
// batch, from the per-mailbox cursor on.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/message.h"
#include "desktop/internal/statedb/payloads.h"
#include "desktop/internal/sync/message_uuid.h"

namespace vellumark::app {

namespace {

// `sent_at` of a message without a readable Date: the first second of year 1, which
// every age-based selection leaves out.
constexpr int64_t kNoDate = -62135596800;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A container in the hierarchy, not a mailbox that holds mail.
bool Selectable(const imapclient::ListEntry& e) {
  for (const auto& a : e.Attributes) {
    if (EqualFold(a, "\\Noselect") || EqualFold(a, "\\NonExistent")) return false;
  }
  return true;
}

struct LogoutGuard {
  Mailbox* mb;
  const base::Context& ctx;
  ~LogoutGuard() { (void)mb->Logout(ctx); }
};

}  // namespace

void App::report(const SyncProgress& p) {
  if (cfg_.Progress) cfg_.Progress(p);
}

base::Result<int64_t> App::SyncAll(const base::Context& ctx) {
  auto accounts = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
  int64_t total = 0;
  for (const auto& a : accounts) {
    auto cred = cfg_.Store->AccountCredential(ctx, a.UUID);
    if (!cred && base::Is(cred.error(), statedb::ErrNotFound)) continue;
    int64_t n = VL_TRY(SyncAccount(ctx, a.UUID));
    total += n;
  }
  return total;
}

base::Result<int64_t> App::SyncAccount(const base::Context& ctx, std::string_view account_id) {
  statedb::AccountView a = VL_TRY(findAccount(ctx, account_id));
  auto cred = VL_TRYF(cfg_.Store->AccountCredential(ctx, a.UUID), "app: load credential: %w");
  auto password = VL_TRYF(cipher_.Open(crypto::kKindIMAPCreds, "", cred.SecretCiphertext),
                          "app: decrypt credential: %w");
  std::string user = a.Email.empty() ? a.DisplayName : a.Email;
  auto connected =
      cfg_.Connect(ctx, a.Host, static_cast<int>(a.Port), user, base::AsText(password));
  base::Wipe(password);
  if (!connected) return base::Fail(base::Errorf("app: imap connect: %w", connected.error()));
  std::unique_ptr<Mailbox> mb = std::move(*connected);
  LogoutGuard logout{mb.get(), ctx};

  auto listed = VL_TRYF(mb->ListMailboxes(ctx), "app: list mailboxes: %w");
  std::vector<std::string> names;
  for (auto& e : listed) {
    if (Selectable(e)) names.push_back(std::move(e.Name));
  }
  int64_t total = 0;
  for (const auto& n : names) {
    auto c = mb->MessageCount(ctx, n);
    if (c) total += *c;
  }
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return EqualFold(n, "INBOX"); });

  int64_t count = 0;
  std::optional<base::Error> first_err;
  for (const auto& name : names) {
    auto st = syncMailbox(ctx, *mb, a.UUID, name, count, total, &count);
    if (!st) {
      base::Logf("app: sync account %s mailbox %q: %v", a.UUID, name, st.error());
      if (!first_err) first_err = st.error();
      // A cancelled run stops here instead of failing every remaining mailbox.
      if (ctx.Err()) break;
    }
  }
  auto pulled = cfg_.Engine->PullAndApply(ctx);
  if (!pulled) return base::Fail(base::Errorf("app: materialise: %w", pulled.error()));
  if (first_err) return base::Fail(std::move(*first_err));
  return count;
}

// Pushes a batch; when another device appended meanwhile (the chain head is stale), the
// log is pulled and the batch pushed once more.
base::Result<std::vector<sync::PushResult>> App::push(const base::Context& ctx,
                                                      std::span<const sync::Message> msgs) {
  auto r = cfg_.Engine->PushMessages(ctx, msgs);
  if (!r && base::Is(r.error(), sync::ErrChainConflict)) {
    VL_TRYF(cfg_.Engine->PullAndApply(ctx), "app: push message: %w");
    r = cfg_.Engine->PushMessages(ctx, msgs);
  }
  if (!r) return base::Fail(base::Errorf("app: push message: %w", r.error()));
  return r;
}

namespace {

// Runs `fetch` on a thread of its own; when no thread can be started the fetch is done
// here, before returning.
template <typename F>
std::future<base::Result<imapclient::FetchResult>> Prefetch(F& fetch, uint32_t validity,
                                                            uint32_t last) {
  try {
    return std::async(std::launch::async,
                      [&fetch, validity, last] { return fetch(validity, last); });
  } catch (const std::system_error&) {
    std::promise<base::Result<imapclient::FetchResult>> done;
    done.set_value(fetch(validity, last));
    return done.get_future();
  }
}

}  // namespace

base::Status App::syncMailbox(const base::Context& ctx, Mailbox& mb, const std::string& account,
                              const std::string& mailbox, int64_t archived_before, int64_t total,
                              int64_t* count) {
  statedb::SyncCursor cur = VL_TRY(cfg_.Store->GetSyncCursor(ctx, account, mailbox));
  uint32_t validity = cur.UIDValidity;
  uint32_t last = cur.UIDNext;
  bool is_new = validity == 0 && last == 0;
  int64_t here = 0;
  auto fetch = [&mb, &ctx, &mailbox, this](uint32_t v, uint32_t l) {
    return mb.FetchSince(ctx, mailbox, v, l, cfg_.BatchLimit, cfg_.BatchBytes);
  };
  // The next batch is fetched while this one is sealed, uploaded and recorded; only
  // that thread uses the mailbox meanwhile. At most two batches are held at once.
  std::future<base::Result<imapclient::FetchResult>> next;
  for (bool first = true;; first = false) {
    VL_TRY(ctx.Err());
    base::Result<imapclient::FetchResult> fetched =
        next.valid() ? next.get() : fetch(validity, last);
    auto fr = VL_TRYF(std::move(fetched), "app: fetch %q: %w", mailbox);
    if (!fr.Done) next = Prefetch(fetch, fr.UIDValidity, fr.LastUID);
    if (is_new && first) {
      statedb::FolderCreatedPayload f;
      f.Tree = "mail";
      f.FolderUUID = mailbox;
      f.Name = mailbox;
      f.AccountUUID = account;
      VL_TRYF(cfg_.Engine->AppendRecord(ctx, statedb::op::kFolderCreated,
                                        base::AsBytes(statedb::Encode(f))),
              "app: record mailbox folder: %w");
    }

    std::vector<sync::Message> msgs;
    std::vector<uint32_t> uids;
    msgs.reserve(fr.Messages.size());
    for (auto& m : fr.Messages) {
      std::string identity = m.MessageID.empty()
                                 ? base::Sprintf("%s/%d/%d", mailbox, fr.UIDValidity, m.UID)
                                 : m.MessageID;
      std::string id = VL_TRY(sync::DeriveMessageUUID(account, identity));
      statedb::MsgAddedPayload p;
      p.MsgUUID = id;
      p.AccountUUID = account;
      p.FolderUUID = mailbox;
      p.RFC822MessageID = m.MessageID;
      p.Subject = m.Subject;
      p.Sender = m.From;
      p.Snippet = m.Snippet;
      p.SentAt = m.Date == std::chrono::sys_seconds{} ? kNoDate : m.Date.time_since_epoch().count();
      p.SizeCiphertext = static_cast<int64_t>(msg_overhead_ + m.Raw.size());
      p.HasAttachment = m.HasAttachment;
      msgs.push_back(
          sync::Message{std::move(id), std::move(m.Raw), base::ToBytes(statedb::Encode(p))});
      uids.push_back(m.UID);
    }
    fr.Messages.clear();

    std::vector<std::pair<std::string, uint32_t>> provider_uids;
    if (!msgs.empty()) {
      auto results = VL_TRY(push(ctx, msgs));
      for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].AlreadyPresent) continue;
        ++here;
        ++*count;
        if (uids[i] != 0) provider_uids.emplace_back(msgs[i].UUID, uids[i]);
      }
    }
    // The device indexes the text of what it archives while it has the message: a
    // local side job, not a record (other devices index it when they read it).
    if (!msgs.empty()) {
      std::vector<std::pair<std::string, statedb::MessageText>> texts;
      texts.reserve(msgs.size());
      const TextLimits limits = IndexLimits();
      for (const sync::Message& m : msgs) texts.emplace_back(m.UUID, MessageTextOf(m.Raw, limits));
      if (auto st = cfg_.Store->IndexMessageTexts(ctx, texts); !st) {
        base::Logf("app: index message text of %q: %v", mailbox, st.error());
      }
    }
    bool had = !msgs.empty();
    msgs.clear();
    msgs.shrink_to_fit();

    if (had || fr.UIDValidity != validity || fr.LastUID != last) {
      statedb::CursorAdvancedPayload c;
      c.AccountUUID = account;
      c.FolderUUID = mailbox;
      c.UIDValidity = fr.UIDValidity;
      c.UIDNext = fr.LastUID;
      VL_TRYF(cfg_.Engine->AppendRecord(ctx, statedb::op::kCursorAdvanced,
                                        base::AsBytes(statedb::Encode(c))),
              "app: advance cursor: %w");
    }
    if (had) {
      VL_TRYF(cfg_.Engine->PullAndApply(ctx), "app: materialise batch: %w");
      auto st = cfg_.Store->SetProviderUIDs(ctx, provider_uids, fr.UIDValidity);
      if (!st) {
        for (const auto& [id, uid] : provider_uids) {
          base::Logf("app: store provider uid for %s: %v", id, st.error());
        }
      }
      report(SyncProgress{account, mailbox, archived_before + here, total});
    }
    if (fr.Done) return base::Ok();
    validity = fr.UIDValidity;
    last = fr.LastUID;
  }
}

}  // namespace vellumark::app
