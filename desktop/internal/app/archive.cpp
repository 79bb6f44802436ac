// The archiving run: every selectable mailbox of every connected account, batch by
// batch, from the per-mailbox cursor on.
#include "desktop/internal/app/archive.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/app/bounds.h"
#include "desktop/internal/app/message.h"
#include "desktop/internal/app/textindex.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/mailio/flags.h"
#include "desktop/internal/sync/message_uuid.h"
#include "desktop/internal/sync/workers.h"

namespace vellumark::app {

namespace {

// `sent_at` of a message without a readable Date: the first second of year 1, which
// every age-based selection leaves out.
constexpr int64_t kNoDate = -62135596800;

// A container in the hierarchy, not a mailbox that holds mail.
bool Selectable(const imapclient::ListEntry& e) {
  for (const auto& a : e.Attributes) {
    if (base::EqualFold(a, "\\Noselect") || base::EqualFold(a, "\\NonExistent")) return false;
  }
  return true;
}

// Logs out of whatever session the run holds at its end.
struct LogoutGuard {
  std::unique_ptr<Mailbox>* mb;
  const base::Context& ctx;
  ~LogoutGuard() {
    if (*mb) (void)(*mb)->Logout(ctx);
  }
};

base::Error Paused(const base::Error& cause) {
  return base::Errorf("app: paused by the provider: %w", cause);
}

// Failures that another attempt cannot mend: the run goes on with the next mailbox.
bool Lasting(const base::Error& err) {
  return base::Is(err, sync::ErrRecordTooLarge) || base::Is(err, sync::ErrVerification) ||
         base::Is(err, imapclient::ErrMailboxNotFound) || base::Is(err, imapclient::ErrAuthFailed);
}

}  // namespace

void Archiver::report(const SyncProgress& p) {
  if (cfg_.Progress) cfg_.Progress(p);
}

base::Result<int64_t> Archiver::SyncAll(const base::Context& ctx) {
  auto accounts = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
  int64_t total = 0;
  std::optional<base::Error> paused;
  for (const auto& a : accounts) {
    auto cred = cfg_.Store->AccountCredential(ctx, a.UUID);
    if (!cred && base::Is(cred.error(), statedb::ErrNotFound)) continue;
    auto n = SyncAccount(ctx, a.UUID);
    if (!ctx.Done()) NoteRun(a.UUID, n ? base::Ok() : base::Status(base::Fail(n.error())));
    // A provider's limit pauses only its own account; so does a grant that is gone (the
    // account waits for a new sign-in).
    if (!n && !ctx.Done() &&
        (base::Is(n.error(), imapclient::ErrProviderLimit) ||
         base::Is(n.error(), oauth::ErrSignInAgain))) {
      if (!paused) paused = n.error();
      continue;
    }
    if (!n) return base::Fail(n.error());
    total += *n;
  }
  if (paused) return base::Fail(std::move(*paused));
  return total;
}

std::set<std::string> Archiver::SignInNeeded() const {
  std::lock_guard lock(signInMu_);
  return {signInNeeded_.begin(), signInNeeded_.end()};
}

void Archiver::NoteRun(std::string_view account, const base::Status& outcome) {
  std::lock_guard lock(signInMu_);
  if (outcome) {
    if (auto it = signInNeeded_.find(account); it != signInNeeded_.end()) signInNeeded_.erase(it);
  } else if (base::Is(outcome.error(), oauth::ErrSignInAgain)) {
    signInNeeded_.emplace(account);
  }
}

void Archiver::SignedIn(std::string_view account) { NoteRun(account, base::Ok()); }

base::Result<int64_t> Archiver::SyncAccount(const base::Context& ctx, std::string_view account_id) {
  statedb::AccountView a = VL_TRY(FindAccount(ctx, *cfg_.Store, account_id));
  auto cred = VL_TRYF(cfg_.Store->AccountCredential(ctx, a.UUID), "app: load credential: %w");
  auto connect = [&]() -> base::Result<std::unique_ptr<Mailbox>> {
    auto connected = accounts_.Login(ctx, a, cred);
    if (!connected) {
      base::Error err = base::Errorf("app: imap connect: %w", connected.error());
      if (base::Is(err, imapclient::ErrProviderLimit)) return base::Fail(Paused(err));
      return base::Fail(err);
    }
    return std::move(*connected);
  };
  std::unique_ptr<Mailbox> mb = VL_TRY(connect());
  LogoutGuard logout{&mb, ctx};

  auto listed = VL_TRYF(mb->ListMailboxes(ctx), "app: list mailboxes: %w");
  if (auto personal = mb->PersonalNamespaces(ctx)) roles_.Note(a.UUID, listed, *personal);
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
                        [](const std::string& n) { return base::EqualFold(n, "INBOX"); });

  int64_t count = 0;
  std::optional<base::Error> first_err;
  // Batches shrink after a failed attempt, for the rest of the run: a link that drops
  // every few megabytes still moves the cursor, batch by batch.
  int limit = cfg_.BatchLimit > 0 ? cfg_.BatchLimit : kBatchLimit;
  int64_t bytes = cfg_.BatchBytes > 0 ? cfg_.BatchBytes : kBatchBytes;
  bool stopped = false;
  for (const auto& name : names) {
    for (int failures = 0;;) {
      int64_t before = count;
      auto st = mb ? syncMailbox(ctx, *mb, a.UUID, name, count, total, &count, limit, bytes)
                   : base::Status(base::Fail(base::Error::New("app: no connection")));
      if (st) break;
      base::Error err = st.error();
      bool limited = base::Is(err, imapclient::ErrProviderLimit);
      if (limited) err = Paused(err);
      base::Logf("app: sync account %s mailbox %q: %v", a.UUID, name, err);
      // A cancelled run stops here instead of failing every remaining mailbox; a
      // provider that refuses more work stops the account's run until the next one.
      if (ctx.Done() || limited) {
        first_err = err;
        stopped = true;
        break;
      }
      failures = count > before ? 1 : failures + 1;
      if (Lasting(err) || failures >= cfg_.MailboxAttempts) {
        if (!first_err) first_err = err;
        break;
      }
      limit = std::max(1, limit / 4);
      bytes = std::max<int64_t>(1, bytes / 4);
      auto wait = cfg_.RetryWait * (int64_t{1} << std::min(failures - 1, 8));
      if (ctx.WaitFor(wait)) {
        first_err = ctx.Err().error();
        stopped = true;
        break;
      }
      // The connection may be what failed: the next attempt starts on a new one.
      if (mb) (void)mb->Logout(ctx);
      mb.reset();
      auto again = connect();
      if (!again) {
        base::Logf("app: sync account %s: %v", a.UUID, again.error());
        if (base::Is(again.error(), imapclient::ErrProviderLimit) ||
            base::Is(again.error(), oauth::ErrSignInAgain)) {
          first_err = again.error();
          stopped = true;
          break;
        }
        continue;
      }
      mb = std::move(*again);
    }
    if (stopped) break;
  }
  auto pulled = cfg_.Engine->PullAndApply(ctx);
  if (!pulled) return base::Fail(base::Errorf("app: materialise: %w", pulled.error()));

  // What the run leaves out, mailbox by mailbox: kept for /status and the interface.
  if (!ctx.Done() && mb) {
    std::vector<statedb::Completeness> checked;
    for (const auto& name : names) {
      auto k = checkMailbox(ctx, *mb, a.UUID, name);
      if (!k) {
        base::Logf("app: check completeness of %s mailbox %q: %v", a.UUID, name, k.error());
        continue;
      }
      if (k->Missing > 0) {
        base::Logf("app: %d of %d messages of %s mailbox %q are not archived", k->Missing,
                   k->ServerCount, a.UUID, name);
      }
      checked.push_back(std::move(*k));
    }
    auto st = cfg_.Store->ReplaceCompleteness(ctx, a.UUID, checked, names);
    if (!st) base::Logf("app: keep completeness of %s: %v", a.UUID, st.error());
  }
  if (first_err) return base::Fail(std::move(*first_err));
  return count;
}

namespace {

// Why the archive server (or the engine's own limits) refused one message: "too_large",
// "refused", or "" when the failure is not about the message (a transport fault, a
// stale chain head, an exhausted quota, a busy server), which ends the mailbox instead.
std::string RefusalReason(const base::Error& err) {
  if (base::Is(err, sync::ErrChainConflict)) return "";
  if (auto* api = base::As<cloudapi::APIError>(err)) {
    if (api->Code == "quota_exceeded") return "";
    if (api->Status == 413) return "too_large";
    if (api->Status == 400 || api->Status == 422) return "refused";
    return "";
  }
  std::string text = err.Text();
  if (text.find("too large") != std::string::npos || text.find("too long") != std::string::npos) {
    return "too_large";
  }
  return "";
}

}  // namespace

base::Result<std::vector<sync::PushResult>> Archiver::pushOrSkip(
    const base::Context& ctx, std::span<const sync::Message> msgs,
    std::map<size_t, std::string>* skipped) {
  auto whole = push(ctx, msgs);
  if (whole) return whole;
  if (RefusalReason(whole.error()).empty() || msgs.size() <= 1) {
    if (msgs.size() == 1) {
      std::string why = RefusalReason(whole.error());
      if (!why.empty()) {
        base::Logf("app: message %s left out: %v", msgs[0].UUID, whole.error());
        (void)cfg_.Store->ForgetPending(ctx, msgs[0].UUID);
        (*skipped)[0] = why;
        return std::vector<sync::PushResult>(1);
      }
    }
    return whole;
  }
  // One of them is refused: the others go on their own.
  std::vector<sync::PushResult> out(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    VL_TRY(ctx.Err());
    auto one = push(ctx, msgs.subspan(i, 1));
    if (one) {
      out[i] = (*one)[0];
      continue;
    }
    std::string why = RefusalReason(one.error());
    if (why.empty()) return base::Fail(one.error());
    base::Logf("app: message %s left out: %v", msgs[i].UUID, one.error());
    (void)cfg_.Store->ForgetPending(ctx, msgs[i].UUID);
    (*skipped)[i] = why;
  }
  return out;
}

// Pushes a batch; when another device appended meanwhile (the chain head is stale), the
// log is pulled and the batch pushed once more.
base::Result<std::vector<sync::PushResult>> Archiver::push(const base::Context& ctx,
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

// Runs `work` on a thread of its own; when no thread can be started it is done here,
// before returning.
template <typename F>
auto Ahead(F work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    std::promise<decltype(work())> done;
    done.set_value(work());
    return done.get_future();
  }
}

}  // namespace

base::Result<Archiver::PreparedBatch> Archiver::prepareBatch(
    const base::Context& ctx, const std::string& account, const std::string& mailbox,
    std::vector<imapclient::FetchedMessage>& fetched, const BatchIdentities* earlier,
    sync::Workers* pool) {
  PreparedBatch out;
  out.Msgs.reserve(fetched.size());
  out.Ids.earlier = earlier;
  // What needs nothing but the message (its digest, its text for the index) is worked
  // out first, on the pool's threads when there is one.
  const size_t n = fetched.size();
  std::vector<ContentDigest> digests(n);
  std::vector<statedb::MessageText> texts(n);
  const TextLimits limits = IndexLimits();
  auto read = [&](size_t i) {
    digests[i] = DigestMessage(fetched[i].Raw);
    texts[i] = MessageTextOf(fetched[i].Raw, limits);
    statedb::FoldForIndex(texts[i]);
  };
  // Large messages one at a time, on this thread: reading several at once would hold
  // several times their size in parsed parts.
  std::vector<size_t> small, large;
  for (size_t i = 0; i < n; ++i) {
    (fetched[i].Raw.size() < kPrepareAloneBytes ? small : large).push_back(i);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < small.size();) read(small[k]);
  };
  if (pool != nullptr && small.size() > 1) {
    pool->Run(std::min<int>(kPrepareThreads, static_cast<int>(small.size())), work);
  } else {
    work();
  }
  for (size_t i : large) read(i);
  for (size_t i = 0; i < n; ++i) {
    imapclient::FetchedMessage& m = fetched[i];
    const ContentDigest& digest = digests[i];
    bool archived = false;
    std::string id = VL_TRY(ids_.MessageUUID(
        ctx, account, m.MessageID, digest, static_cast<int64_t>(m.Raw.size()), out.Ids, &archived));
    // Messages the archive holds already (from another mailbox, an earlier numbering or
    // another device): known, not pushed again.
    if (archived) {
      VL_TRY(NoteCopy(ctx, *cfg_.Store, id, mailbox, &out.Folders));
      out.Met.push_back(statedb::MailboxUID{m.UID, id, "", 0});
      continue;
    }
    changelog::MsgAddedPayload p;
    p.ContentDigest = digest.Hex;
    p.ContentSize = digest.Size;
    p.MsgUUID = id;
    p.AccountUUID = account;
    p.FolderUUID = mailbox;
    p.RFC822MessageID = m.MessageID;
    // Header texts bounded: the record must stay within the one size limit every device
    // reads; the full message is in its object. The Message-ID is kept whole (it is an
    // identity); a message whose own record cannot fit is refused and reported.
    p.Subject = BoundText(m.Subject, kMaxSubjectBytes);
    p.Sender = BoundText(m.From, kMaxSenderBytes);
    p.Snippet = BoundText(m.Snippet, kMaxSnippetBytes);
    p.SentAt = m.Date == std::chrono::sys_seconds{} ? kNoDate : m.Date.time_since_epoch().count();
    p.SizeCiphertext = static_cast<int64_t>(msg_overhead_ + m.Raw.size());
    p.HasAttachment = m.HasAttachment;
    p.Flags = mailio::JoinFlags(m.Flags);
    out.Msgs.push_back(
        sync::Message{std::move(id), std::move(m.Raw), base::ToBytes(changelog::Encode(p))});
    out.Texts.emplace_back(out.Msgs.back().UUID, std::move(texts[i]));
    out.UIDs.push_back(m.UID);
  }
  fetched.clear();
  // The batch this one was decided beside is applied before this one is pushed.
  out.Ids.earlier = nullptr;
  return out;
}

base::Result<Archiver::BatchOutcome> Archiver::archiveFetched(
    const base::Context& ctx, const std::string& account, const std::string& mailbox,
    uint32_t uidvalidity, std::vector<imapclient::FetchedMessage>& fetched) {
  PreparedBatch batch = VL_TRY(prepareBatch(ctx, account, mailbox, fetched, nullptr, nullptr));
  BatchOutcome out = VL_TRY(pushPrepared(ctx, account, mailbox, uidvalidity, batch));
  VL_TRY(AppendFolderAdds(ctx, *cfg_.Engine, batch.Folders));
  out.Pushed = out.Pushed || !batch.Folders.Empty();
  return out;
}

base::Result<Archiver::BatchOutcome> Archiver::pushPrepared(const base::Context& ctx,
                                                            const std::string& account,
                                                            const std::string& mailbox,
                                                            uint32_t uidvalidity,
                                                            PreparedBatch& batch) {
  BatchOutcome out;
  const std::vector<sync::Message>& msgs = batch.Msgs;
  const std::vector<uint32_t>& uids = batch.UIDs;
  std::vector<statedb::MailboxUID>& met = batch.Met;
  if (!msgs.empty()) {
    std::map<size_t, std::string> skipped;
    auto results = VL_TRY(pushOrSkip(ctx, msgs, &skipped));
    for (size_t i = 0; i < results.size(); ++i) {
      if (auto it = skipped.find(i); it != skipped.end()) {
        met.push_back(
            statedb::MailboxUID{uids[i], "", it->second, static_cast<int64_t>(msgs[i].Raw.size())});
        continue;
      }
      met.push_back(statedb::MailboxUID{uids[i], msgs[i].UUID, "", 0});
      if (results[i].AlreadyPresent) continue;
      ++out.Added;
      if (uids[i] != 0) out.ProviderUIDs.emplace_back(msgs[i].UUID, uids[i]);
    }
  }
  // The device indexes the text of what it archives while it has the message: a local
  // side job, not a record (other devices index it in the background).
  if (!batch.Texts.empty()) {
    if (auto st = cfg_.Store->IndexMessageTexts(ctx, batch.Texts); !st) {
      base::Logf("app: index message text of %q: %v", mailbox, st.error());
    }
  }
  std::erase_if(met, [](const statedb::MailboxUID& u) { return u.UID == 0; });
  if (auto st = cfg_.Store->NoteMailboxUIDs(ctx, account, mailbox, uidvalidity, met); !st) {
    base::Logf("app: note mailbox uids of %q: %v", mailbox, st.error());
  }
  out.Pushed = !msgs.empty();
  return out;
}

// Messages left out earlier because they were refused are offered again, a few per run
// (the server's limits may have changed); those refused again stay in the report.
void Archiver::retryRefused(const base::Context& ctx, Mailbox& mb, const std::string& account,
                            const std::string& mailbox, uint32_t uidvalidity, int64_t* added) {
  auto known = cfg_.Store->MailboxUIDs(ctx, account, mailbox, uidvalidity);
  if (!known) return;
  std::vector<imapclient::FetchedMessage> again;
  int tried = 0;
  for (const auto& u : *known) {
    if (u.Reason.empty() || !u.MsgUUID.empty()) continue;
    if (++tried > kRetryRefused) break;
    auto fr = mb.FetchSince(ctx, mailbox, uidvalidity, u.UID - 1, 1, 0);
    if (!fr) {
      base::Logf("app: fetch %q uid %d again: %v", mailbox, u.UID, fr.error());
      return;
    }
    if (fr->UIDValidity != uidvalidity) return;  // renumbered: the run starts over anyway
    for (auto& m : fr->Messages) {
      if (m.UID == u.UID) again.push_back(std::move(m));
    }
  }
  if (again.empty()) return;
  auto b = archiveFetched(ctx, account, mailbox, uidvalidity, again);
  if (!b) {
    base::Logf("app: archive refused messages of %q again: %v", mailbox, b.error());
    return;
  }
  if (!b->Pushed) return;
  auto pulled = cfg_.Engine->PullAndApply(ctx);
  if (!pulled) {
    base::Logf("app: materialise batch: %v", pulled.error());
    return;
  }
  *added += b->Added;
  if (auto st = cfg_.Store->SetProviderUIDs(ctx, b->ProviderUIDs, uidvalidity); !st) {
    base::Logf("app: store provider uids of %q: %v", mailbox, st.error());
  }
}

base::Status Archiver::syncMailbox(const base::Context& ctx, Mailbox& mb,
                                   const std::string& account, const std::string& mailbox,
                                   int64_t archived_before, int64_t total, int64_t* count,
                                   int limit, int64_t bytes) {
  statedb::SyncCursor cur = VL_TRY(cfg_.Store->GetSyncCursor(ctx, account, mailbox));
  uint32_t validity = cur.UIDValidity;
  uint32_t last = cur.UIDNext;
  bool is_new = validity == 0 && last == 0;
  int64_t here = 0;
  if (!is_new) {
    retryRefused(ctx, mb, account, mailbox, validity, &here);
    *count += here;
  }
  // A batch is staged (fetched, its ids decided, its texts read) and, on a helper
  // thread while the batch before it is recorded, its objects are uploaded: only that
  // thread uses the mailbox meanwhile, and at most two batches are held at once. What a
  // batch records still waits for its own objects and for the batch before it.
  struct Staged {
    std::optional<base::Result<imapclient::FetchResult>> Fetched;
    std::optional<base::Result<PreparedBatch>> Prepared;
  };
  sync::Workers pool;  // for the work on each message alone, kept for the mailbox
  auto stage = [this, &mb, &ctx, &account, &mailbox, &pool, limit, bytes](
                   uint32_t v, uint32_t l, const BatchIdentities* earlier, bool ahead) {
    Staged s;
    s.Fetched = mb.FetchSince(ctx, mailbox, v, l, limit, bytes);
    if (!*s.Fetched) return s;
    s.Prepared = prepareBatch(ctx, account, mailbox, (*s.Fetched)->Messages, earlier, &pool);
    // A failure here is not the batch's: its push uploads what is missing and reports.
    if (ahead && *s.Prepared && !(*s.Prepared)->Msgs.empty()) {
      (void)cfg_.Engine->UploadAhead(ctx, (*s.Prepared)->Msgs);
    }
    return s;
  };
  PreparedBatch batch;  // outlives `next`, which may still decide beside it
  std::future<Staged> next;
  for (bool first = true;; first = false) {
    VL_TRY(ctx.Err());
    Staged staged = next.valid() ? next.get() : stage(validity, last, nullptr, false);
    auto fr = VL_TRYF(std::move(*staged.Fetched), "app: fetch %q: %w", mailbox);
    for (const auto& big : fr.TooLarge) {
      base::Logf(
          "app: %q: message UID %d (%d bytes) is larger than the %d bytes accepted; not archived",
          mailbox, big.UID, big.Size, imapclient::kMaxMessageBytes);
    }
    for (uint32_t uid : fr.Withheld) {
      base::Logf("app: %q: the server did not send message UID %d; asked again at the next run",
                 mailbox, uid);
    }
    // A new mailbox's folder is announced in one append with its first cursor record,
    // so an interruption between the two never leaves a folder that is created again.
    bool announce_folder = is_new && first;

    if (first) {
      // From here on this device knows what each UID of the mailbox is; a mailbox whose
      // cursor came from elsewhere is known from the cursor on.
      uint32_t from = fr.UIDValidity == validity ? last + 1 : 1;
      auto st = cfg_.Store->TrackMailbox(ctx, account, mailbox, fr.UIDValidity, from);
      if (!st) base::Logf("app: track mailbox %q: %v", mailbox, st.error());
    }

    batch = VL_TRY(std::move(*staged.Prepared));
    if (!fr.Done) {
      next = Ahead([&stage, v = fr.UIDValidity, l = fr.LastUID, ids = &batch.Ids] {
        return stage(v, l, ids, true);
      });
    }
    BatchOutcome b = VL_TRY(pushPrepared(ctx, account, mailbox, fr.UIDValidity, batch));
    here += b.Added;
    *count += b.Added;
    bool had = b.Pushed;
    std::vector<std::pair<std::string, uint32_t>>& provider_uids = b.ProviderUIDs;

    // A mailbox that stays empty may get a new UIDVALIDITY at every SELECT (mbox servers
    // do): that moves nothing, and a cursor that no longer matches the server's
    // UIDVALIDITY starts at UID 1 all the same.
    bool empty_churn = !is_new && fr.Empty && fr.UIDValidity != validity;
    const bool copies = !batch.Folders.Empty();
    if (announce_folder || had || copies ||
        (!empty_churn && (fr.UIDValidity != validity || fr.LastUID != last))) {
      changelog::CursorAdvancedPayload c;
      c.AccountUUID = account;
      c.FolderUUID = mailbox;
      c.UIDValidity = fr.UIDValidity;
      c.UIDNext = fr.LastUID;
      std::vector<sync::RecordInput> records;
      if (announce_folder) {
        changelog::FolderCreatedPayload f;
        f.Tree = "mail";
        f.FolderUUID = mailbox;
        f.Name = mailbox;
        f.AccountUUID = account;
        records.push_back(
            {std::string(changelog::op::kFolderCreated), base::ToBytes(changelog::Encode(f))});
      }
      for (auto& r : batch.Folders.Records()) records.push_back(std::move(r));
      records.push_back(
          {std::string(changelog::op::kCursorAdvanced), base::ToBytes(changelog::Encode(c))});
      auto appended = cfg_.Engine->AppendRecords(ctx, records);
      if (!appended && base::Is(appended.error(), sync::ErrChainConflict)) {
        VL_TRYF(cfg_.Engine->PullAndApply(ctx), "app: advance cursor: %w");
        appended = cfg_.Engine->AppendRecords(ctx, records);
      }
      if (!appended) {
        return base::Fail(base::Errorf(
            announce_folder ? "app: record mailbox folder: %w" : "app: advance cursor: %w",
            appended.error()));
      }
    }
    if (copies && !had) VL_TRYF(cfg_.Engine->PullAndApply(ctx), "app: materialise batch: %w");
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
