// Restoring archived mail to a mailbox of a connected IMAP account: APPEND with flags and
// internal date, the folder tree rebuilt under the target's namespace, and never a
// message twice (what the target mailbox holds is compared before each append).
#include "desktop/internal/app/restore.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <set>

#include <sodium.h>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/imapclient/client.h"
#include "desktop/internal/mailio/flags.h"

namespace vellumark::app {

namespace {

// Messages fetched at once when their content is compared.
constexpr size_t kCompareBatch = 20;
// Archived messages downloaded ahead of the one being sent, at most (and their bytes).
constexpr size_t kRestoreAhead = 16;
constexpr int64_t kRestoreAheadBytes = int64_t{32} << 20;
// Messages per MULTIAPPEND, at most, and their bytes (a larger message goes alone).
constexpr size_t kAppendBatch = 50;
constexpr size_t kAppendBatchBytes = size_t{16} << 20;

// The lengths are compared first because std::equal takes its count from `a` alone and would read
// past a shorter `b`.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty parts are dropped, so "/Work//2020/" gives Work and 2020, and separators alone give an
// empty list.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    std::string part(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!part.empty()) out.push_back(std::move(part));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The value of the first header field `name` (unfolded), or nullopt.
std::optional<std::string> HeaderValue(std::string_view raw, std::string_view name) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    std::string_view line =
        raw.substr(pos, nl == std::string_view::npos ? raw.size() - pos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // end of the header
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
      std::string_view field = line.substr(0, colon);
      while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
      if (EqualFold(field, name)) {
        std::string v(line.substr(colon + 1));
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// A ServerError is an answer from the server, so the session still works and only this step was
// refused. Any other error is taken as the end of the connection, and callers stop the whole run
// on it.
bool IsBrokenConnection(const base::Error& err) {
  return base::As<imapclient::ServerError>(err) == nullptr;
}

// sodium_memzero is not optimised away, and it has to run before clear, which sets the size to
// zero without erasing the old bytes.
void WipeText(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// Logs out also when the restore returns early. It must be declared after the mailbox's owner, so
// that it is destroyed first, while the pointer is still valid.
struct Unlogout {
  Mailbox* mb;
  const base::Context& ctx;
  ~Unlogout() { (void)mb->Logout(ctx); }
};

}  // namespace

// Flags recorded in the database win over the message's headers. A failed lookup is not reported;
// like a message without recorded flags, it falls back to the headers.
std::string AppendFlags(const base::Context& ctx, statedb::DB& store, std::string_view msg,
                        std::string_view raw) {
  auto kept = store.MessageFlags(ctx, msg);
  if (kept && *kept) return mailio::AppendableFlags(**kept);
  return RestoreFlags(raw);
}

// Reads the letters of both header fields as one string: Status "RO" and X-Status "AF" give "ROAF"
// and so "\Seen \Answered \Flagged". Status "O" alone gives no flags, an unread message, while a
// message with neither field is restored as read.
std::string RestoreFlags(std::string_view raw) {
  auto status = HeaderValue(raw, "Status");
  auto xstatus = HeaderValue(raw, "X-Status");
  if (!status && !xstatus) return "\\Seen";
  std::string s = status.value_or("") + xstatus.value_or("");
  std::vector<std::string> flags;
  auto add = [&](char c, const char* flag) {
    if (s.find(c) != std::string::npos) flags.emplace_back(flag);
  };
  add('R', "\\Seen");
  add('A', "\\Answered");
  add('F', "\\Flagged");
  add('T', "\\Draft");
  std::string out;
  for (const auto& f : flags) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Adds the carriage return IMAP needs before each bare line feed and leaves existing pairs alone:
// "a\nb\r\n" (5 bytes) becomes "a\r\nb\r\n" (6). The duplicate check compares the length of this
// result with the size on the server.
std::string WithCRLF(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 32);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  return out;
}

// A slash in the name marks a tree; failing that, a leading "INBOX." is dropped and the dots after
// it split the rest. With prefix "INBOX." and separator '.', "Work/2020.Q1" becomes
// "INBOX.Work.2020_Q1": the dot inside a part is replaced, or it would create another level. An
// empty name becomes "Restored" under the prefix, and INBOX itself gets no prefix.
std::string TargetMailbox(std::string_view folder_name, std::string_view prefix, char separator) {
  std::vector<std::string> parts;
  if (folder_name.find('/') != std::string_view::npos) {
    parts = Split(folder_name, '/');
  } else if (folder_name.size() > 6 && EqualFold(folder_name.substr(0, 6), "INBOX.")) {
    parts = Split(folder_name.substr(6), '.');
  } else if (!folder_name.empty()) {
    parts.emplace_back(folder_name);
  }
  if (parts.empty()) parts.emplace_back("Restored");
  if (parts.size() == 1 && EqualFold(parts[0], "INBOX")) return "INBOX";
  char join = separator != 0 ? separator : '_';
  std::string out(prefix);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    std::replace(p.begin(), p.end(), join, '_');
    if (i > 0) out += join;
    out += p;
  }
  return out;
}

// Plans the target mailboxes first, then compares and appends one mailbox at a time. A refusal by
// the server costs a message or a mailbox and is counted in the report; a broken connection, or a
// provider limit while appending, ends the run with an error and no report. What was appended by
// then stays on the server, where a later run compares against it.
base::Result<RestoreReport> Restorer::RestoreToIMAP(const base::Context& ctx,
                                                    const MessageSelection& sel,
                                                    const RestoreOptions& options) {
  statedb::AccountView target = VL_TRY(FindAccount(ctx, *cfg_.Store, options.TargetAccount));
  if (!target.Connected) {
    return base::Fail(base::Error::New("app: restore: the target account is not connected"));
  }
  std::vector<statedb::MessageView> all = VL_TRY(exporter_.SelectMessages(ctx, sel));
  RestoreReport rep;
  rep.Messages = static_cast<int64_t>(all.size());
  RestoreProgress prog;
  prog.Total = rep.Messages;
  for (const auto& m : all) prog.TotalBytes += m.Size;
  if (all.empty()) return rep;

  std::unique_ptr<Mailbox> mb = VL_TRY(accounts_.Open(ctx, target.UUID));
  Unlogout logout{mb.get(), ctx};

  // Where each message goes, mailbox by mailbox in the order first met (oldest first).
  std::vector<std::pair<std::string, std::vector<const statedb::MessageView*>>> plan;
  {
    // `at` holds each mailbox's index in `plan`: messages for Work, INBOX, Work give two entries,
    // Work with two messages and INBOX with one. The plan points into `all`, which must not change
    // from here on.
    std::map<std::string, size_t> at;
    std::string prefix;
    char sep = 0;
    std::map<std::string, std::string, std::less<>> names;
    if (options.Mailbox.empty()) {
      auto ns = VL_TRYF(mb->PersonalNamespaces(ctx), "app: restore: namespace: %w");
      if (!ns.empty()) prefix = ns.front().Prefix;
      sep = VL_TRYF(mb->HierarchySeparator(ctx), "app: restore: separator: %w");
      auto folders = VL_TRYF(cfg_.Store->AllMailFolders(ctx), "app: list folders: %w");
      for (const auto& f : folders) names.emplace(f.UUID, f.Name);
    }
    for (const auto& m : all) {
      std::string box = options.Mailbox;
      if (box.empty()) {
        // A folder missing from the list gives an empty name, so its messages go to "Restored".
        auto n = names.find(m.FolderUUID);
        box = TargetMailbox(n != names.end() ? std::string_view(n->second) : "", prefix, sep);
      }
      auto [it, fresh] = at.emplace(box, plan.size());
      if (fresh) plan.emplace_back(box, std::vector<const statedb::MessageView*>{});
      plan[it->second].second.push_back(&m);
    }
  }
  auto listed = VL_TRYF(mb->ListMailboxes(ctx), "app: restore: list mailboxes: %w");
  std::set<std::string> existing;
  for (const auto& e : listed) existing.insert(e.Name);

  // Counts each failure but keeps only the first kRestoreReasonsKept explanations, which bounds
  // the size of the report.
  auto note = [&](const std::string& msg, const std::string& box, std::string reason) {
    ++rep.Failed;
    if (rep.Reasons.size() < kRestoreReasonsKept) {
      rep.Reasons.push_back({msg, box, std::move(reason)});
    }
  };
  // Runs once for each message whatever became of it, so Done reaches Total in a completed run.
  // rep.Appended must be updated before the call, as it is copied here.
  auto advance = [&](const std::string& box, const statedb::MessageView& m) {
    ++prog.Done;
    prog.Bytes += m.Size;
    prog.Mailbox = box;
    prog.Appended = rep.Appended;
    if (options.Progress) options.Progress(prog);
  };

  for (const auto& [box, msgs] : plan) {
    VL_TRY(ctx.Err());
    rep.Mailboxes.push_back(box);
    std::string why;
    // INBOX exists on every IMAP server and its name ignores case, so it is not created even if
    // listed in another spelling.
    if (!existing.contains(box) && !EqualFold(box, "INBOX")) {
      if (auto st = mb->CreateMailbox(ctx, box); !st) {
        if (IsBrokenConnection(st.error())) {
          return base::Fail(base::Errorf("app: restore: create mailbox: %w", st.error()));
        }
        why = "create mailbox: " + st.error().Text();
      }
    }
    // What the mailbox holds: sizes by Message-ID, and contents compared on demand.
    std::multimap<std::string, std::pair<uint32_t, int64_t>> by_id;
    // These have no id to look up, so their contents are fetched only once an archived message
    // without an id needs comparing.
    std::vector<uint32_t> without_id;
    std::set<std::string> digests;  // of messages known to be there
    bool without_id_read = false;
    if (why.empty()) {
      auto stored = mb->StoredMessages(ctx, box);
      if (!stored) {
        if (IsBrokenConnection(stored.error())) {
          return base::Fail(base::Errorf("app: restore: read mailbox: %w", stored.error()));
        }
        why = "read mailbox: " + stored.error().Text();
      } else {
        for (const auto& s : *stored) {
          if (s.MessageID.empty()) {
            without_id.push_back(s.UID);
          } else {
            by_id.emplace(s.MessageID, std::make_pair(s.UID, s.Size));
          }
        }
      }
    }
    if (!why.empty()) {
      base::Logf("app: restore: mailbox skipped: %v", why);
      for (const auto* m : msgs) {
        note(m->UUID, box, why);
        advance(box, *m);
      }
      continue;
    }
    // Digests of the given UIDs' contents join `digests`.
    auto digest_of = [&](std::vector<uint32_t> uids) -> base::Status {
      // Fetches in groups to bound the plain text held at once: 45 UIDs go as 20, 20 and 5.
      for (size_t i = 0; i < uids.size(); i += kCompareBatch) {
        std::vector<uint32_t> part(
            uids.begin() + static_cast<std::ptrdiff_t>(i),
            uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kCompareBatch)));
        auto raw = VL_TRY(mb->FetchRaw(ctx, box, part));
        for (auto& [uid, bytes] : raw) {
          digests.insert(DigestMessage(bytes).Hex);
          base::Wipe(bytes);
        }
      }
      return base::Ok();
    };
    // Appends waiting for one MULTIAPPEND (one by one where the server lacks it, or
    // refuses the batch: then only the refused messages are left out).
    struct Pending {
      const statedb::MessageView* m;
      std::string wire, flags, digest;
    };
    std::vector<Pending> batch;
    size_t batch_bytes = 0;
    // Digests of messages queued but not sent yet, so that a second copy in the selection is
    // noticed before the first reaches the server.
    std::set<std::string> pending_digests;
    auto appended = [&](Pending& p) {
      ++rep.Appended;
      digests.insert(p.digest);
      WipeText(p.wire);
      advance(box, *p.m);
    };
    auto flush = [&]() -> base::Status {
      if (batch.empty()) return base::Ok();
      if (batch.size() > 1) {
        std::vector<imapclient::AppendMessage> items;
        for (const auto& p : batch) {
          items.push_back({p.flags, p.m->SentAt > 0 ? p.m->SentAt : 0, p.wire});
        }
        // A set result means the whole batch was stored. A refusal or an unset result falls
        // through to single appends; MULTIAPPEND stores all messages or none, so sending them
        // again does not duplicate any.
        auto many = mb->AppendMany(ctx, box, items);
        if (!many && (IsBrokenConnection(many.error()) ||
                      base::Is(many.error(), imapclient::ErrProviderLimit))) {
          return base::Fail(base::Errorf("app: restore: append: %w", many.error()));
        }
        if (many && *many) {
          for (auto& p : batch) appended(p);
          batch.clear();
          batch_bytes = 0;
          pending_digests.clear();
          return base::Ok();
        }
      }
      for (auto& p : batch) {
        auto uid = mb->Append(ctx, box, p.flags, p.m->SentAt > 0 ? p.m->SentAt : 0, p.wire);
        // A server that keeps no keywords may refuse them (Mailutils: "BAD Unrecognized
        // flag"): the message goes with its system flags.
        if (std::string plain = mailio::SystemFlags(p.flags);
            !uid && plain != p.flags && !IsBrokenConnection(uid.error()) &&
            !base::Is(uid.error(), imapclient::ErrProviderLimit)) {
          uid = mb->Append(ctx, box, plain, p.m->SentAt > 0 ? p.m->SentAt : 0, p.wire);
        }
        if (!uid) {
          if (IsBrokenConnection(uid.error()) ||
              base::Is(uid.error(), imapclient::ErrProviderLimit)) {
            return base::Fail(base::Errorf("app: restore: append: %w", uid.error()));
          }
          WipeText(p.wire);
          note(p.m->UUID, box, uid.error().Text());
          advance(box, *p.m);
          continue;
        }
        appended(p);
      }
      batch.clear();
      batch_bytes = 0;
      pending_digests.clear();
      return base::Ok();
    };
    // The next messages are downloaded and opened while this one is compared and sent.
    std::deque<std::future<base::Result<base::Bytes>>> ahead;
    size_t launched = 0;
    int64_t ahead_bytes = 0;
    // Starts downloads in message order, so the front of the queue is the one the loop needs next,
    // and an empty queue takes one more, so front() has an element. With sizes of 20, 20 and 5 MiB
    // the first two start; their 40 MiB exceed the limit and the third waits.
    auto top_up = [&] {
      while (launched < msgs.size() && (ahead.empty() || (ahead.size() < kRestoreAhead &&
                                                          ahead_bytes < kRestoreAheadBytes))) {
        const statedb::MessageView* next = msgs[launched++];
        ahead_bytes += next->Size;
        // The destructor of a future from launch::async waits for its thread, so `this` and `ctx`
        // outlive the downloads even when the restore returns early.
        ahead.push_back(std::async(std::launch::async, [this, &ctx, id = next->UUID] {
          return reader_->RawMessage(ctx, id);
        }));
      }
    };
    for (const statedb::MessageView* m : msgs) {
      if (auto st = ctx.Err(); !st) return base::Fail(st.error());
      top_up();
      auto raw = ahead.front().get();
      ahead.pop_front();
      ahead_bytes -= m->Size;
      if (!raw) {
        note(m->UUID, box, "read archived message: " + raw.error().Text());
        advance(box, *m);
        continue;
      }
      std::string wire = WithCRLF(base::AsText(*raw));
      ContentDigest digest = DigestMessage(*raw);
      imapclient::FetchedMessage head;
      (void)imapclient::ParseHeaders(*raw, head);
      std::string flags = AppendFlags(ctx, *cfg_.Store, m->UUID, base::AsText(*raw));
      // The digest, headers and flags above read the opened message, so the wipe has to come after
      // them.
      base::Wipe(*raw);
      bool present = digests.contains(digest.Hex) || pending_digests.contains(digest.Hex);
      if (!present && !head.MessageID.empty()) {
        auto [lo, hi] = by_id.equal_range(head.MessageID);
        std::vector<uint32_t> other;
        for (auto it = lo; it != hi && !present; ++it) {
          // The same id and the same length with CRLF line ends count as the same message, without
          // a download. Other candidates are collected for a content comparison; UID 0 marks those
          // whose digests are already in the set.
          if (it->second.second == static_cast<int64_t>(wire.size())) {
            present = true;
          } else if (it->second.first != 0) {
            other.push_back(it->second.first);
          }
        }
        // A server that adds or rewrites header fields: compare the contents.
        if (!present && !other.empty()) {
          VL_TRYF(digest_of(other), "app: restore: compare: %w");
          for (auto it = lo; it != hi; ++it) it->second.first = 0;  // compared once
          present = digests.contains(digest.Hex);
        }
      } else if (!present && !without_id_read) {
        // For a message without an id, the stored ones without an id are digested once; later
        // messages of this kind need only the set.
        VL_TRYF(digest_of(without_id), "app: restore: compare: %w");
        without_id_read = true;
        present = digests.contains(digest.Hex);
      }
      if (present) {
        ++rep.Present;
        WipeText(wire);
        advance(box, *m);
        continue;
      }
      // Counted before the move below empties `wire`.
      batch_bytes += wire.size();
      pending_digests.insert(digest.Hex);
      batch.push_back({m, std::move(wire), std::move(flags), digest.Hex});
      if (batch.size() >= kAppendBatch || batch_bytes >= kAppendBatchBytes) VL_TRY(flush());
    }
    // Sends the rest that stayed below the limits; the queue belongs to this mailbox and must not
    // carry over to the next.
    VL_TRY(flush());
  }
  return rep;
}

}  // namespace vellumark::app
