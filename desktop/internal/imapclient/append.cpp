// Writing a mailbox for restores: what a mailbox holds (Message-ID and size per message),
// APPEND with flags and internal date, CREATE, and the hierarchy separator.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

// Strips angle brackets and spaces from both ends, so "<a@b>" and " a@b " both give "a@b", and an
// id made only of those characters becomes empty. The result is a view into the argument and must
// not outlive it.
std::string_view Bare(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == ' ')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '>' || id.back() == ' ')) id.remove_suffix(1);
  return id;
}

// RFC 3501 date-time ("05-Jan-2027 10:00:00 +0000") of Unix seconds, in UTC.
std::string IMAPDateTime(int64_t unix_seconds) {
  // A fixed table, because the month names strftime writes follow the process locale while the
  // protocol wants the English ones.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  // The double quotes are part of the text because callers pass it through Raw, which adds none.
  // Zero seconds give "01-Jan-1970 00:00:00 +0000".
  std::snprintf(out, sizeof out, "\"%02d-%s-%04d %02d:%02d:%02d +0000\"", tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace

// Takes the highest UID from the last message, then fetches 1 to that UID one window at a time, so
// that no single answer has to cover the whole mailbox. The result is in ascending UID order
// without duplicates.
base::Result<std::vector<StoredMessage>> Session::StoredMessages(const base::Context& ctx,
                                                                 std::string_view mailbox) {
  Selected sel = VL_TRY(Select(ctx, mailbox, true));
  std::vector<StoredMessage> out;
  if (sel.exists == 0) return out;
  uint32_t top = VL_TRY(UIDOfMessage(ctx, sel.exists));
  // The 64-bit counter can step past a top near 4294967295; a 32-bit one would wrap to a small
  // number and the loop would not end.
  for (uint64_t from = 1; from <= top; from += kUIDWindow) {
    uint64_t to = std::min<uint64_t>(top, from + kUIDWindow - 1);
    Command cmd("UID FETCH");
    cmd.Raw(base::Sprintf("%d:%d (UID RFC822.SIZE ENVELOPE)", from, to));
    auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
      if (r.name != "FETCH") return base::Ok();
      const Value* uid = FetchItem(r, "UID");
      const Value* size = FetchItem(r, "RFC822.SIZE");
      const Value* env = FetchItem(r, "ENVELOPE");
      if (uid == nullptr || env == nullptr) return base::Ok();
      uint32_t u = ToUID(*uid);
      // A server may send FETCH data that was not asked for, so a message outside the requested
      // window is dropped here.
      if (u < from || u > to) return base::Ok();
      auto e = ParseEnvelope(*env);
      if (!e) return base::Fail(e.error());
      StoredMessage m;
      m.UID = u;
      m.MessageID = std::string(Bare(e->messageID));
      // -1 marks a size the server did not report, which keeps it apart from a real size of 0.
      m.Size = size != nullptr && size->IsNumber() ? static_cast<int64_t>(size->number) : -1;
      out.push_back(std::move(m));
      return base::Ok();
    });
    if (!r) return base::Fail(Classify(r.error()));
  }
  // unique only joins neighbours, so a message reported twice is found only after sorting.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.UID < b.UID; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.UID == b.UID; }),
            out.end());
  return out;
}

// Returns the new message's UID, or 0 when the server does not report one. `flags` comes without
// its parentheses, and an `internal_date` of 0 or less is left out, so the server picks the date.
base::Result<uint32_t> Session::Append(const base::Context& ctx, std::string_view mailbox,
                                       std::string_view flags, int64_t internal_date,
                                       std::string_view raw) {
  plan_.reset();
  VL_TRY(Unselect(ctx));
  Command cmd("APPEND");
  cmd.Mailbox(mailbox);
  if (!flags.empty()) cmd.Raw(base::Sprintf("(%s)", flags));
  if (internal_date > 0) cmd.Raw(IMAPDateTime(internal_date));
  cmd.Literal(raw);
  auto r = client_->Execute(ctx, cmd);
  if (!r) return base::Fail(Classify(r.error()));
  // The code's arguments are the mailbox's UIDVALIDITY and then the UID: "APPENDUID 7 42" yields
  // 42.
  if (r->code == "APPENDUID" && r->codeArgs.size() >= 2) return ToUID(r->codeArgs[1]);
  return uint32_t{0};
}

// False means the server lacks MULTIAPPEND and nothing was sent, so the messages still have to be
// appended another way. Otherwise one command carries them all and a single completion decides for
// the whole batch.
base::Result<bool> Session::AppendMany(const base::Context& ctx, std::string_view mailbox,
                                       std::span<const AppendMessage> messages) {
  if (!client_->HasCapability("MULTIAPPEND")) return false;
  plan_.reset();
  VL_TRY(Unselect(ctx));
  Command cmd("APPEND");
  cmd.Mailbox(mailbox);
  for (const auto& m : messages) {
    if (!m.Flags.empty()) cmd.Raw(base::Sprintf("(%s)", m.Flags));
    if (m.InternalDate > 0) cmd.Raw(IMAPDateTime(m.InternalDate));
    cmd.Literal(m.Raw);
  }
  auto r = client_->Execute(ctx, cmd);
  if (!r) return base::Fail(Classify(r.error()));
  return true;
}

// An empty selectedReadOnly_ means that no mailbox is selected; otherwise it says whether the
// selection is read-only.
base::Status Session::Unselect(const base::Context& ctx) {
  if (!selectedReadOnly_) return base::Ok();
  // CLOSE expunges a mailbox selected read-write: then only UNSELECT will do.
  const char* how = client_->HasCapability("UNSELECT") ? "UNSELECT"
                    : *selectedReadOnly_               ? "CLOSE"
                                                       : nullptr;
  // The mailbox stays selected here, so selectedReadOnly_ keeps its value.
  if (how == nullptr) return base::Ok();
  auto r = client_->Execute(ctx, Command(how));
  // A refusal leaves nothing to undo; only a broken connection stops the caller.
  if (!r && base::As<ServerError>(r.error()) == nullptr) return base::Fail(r.error());
  selectedReadOnly_.reset();
  plan_.reset();
  return base::Ok();
}

base::Status Session::CreateMailbox(const base::Context& ctx, std::string_view mailbox) {
  Command cmd("CREATE");
  cmd.Mailbox(mailbox);
  auto r = client_->Execute(ctx, cmd);
  if (r) return base::Ok();
  // Servers word "it exists" differently (ALREADYEXISTS is recent): ask the listing.
  base::Error err = Classify(r.error());
  // If the listing fails too, the caller gets the CREATE error, which was saved beforehand.
  auto listed = ListMailboxes(ctx);
  if (listed && std::find(listed->begin(), listed->end(), mailbox) != listed->end()) {
    return base::Ok();
  }
  return base::Fail(std::move(err));
}

// Prefers the first personal namespace's delimiter and asks with an empty LIST only when that
// gives none. Returns 0 when neither names a single-character separator.
base::Result<char> Session::HierarchySeparator(const base::Context& ctx) {
  auto ns = VL_TRY(PersonalNamespaces(ctx));
  if (!ns.empty() && ns.front().Delimiter != 0) return ns.front().Delimiter;
  char sep = 0;
  Command cmd("LIST");
  cmd.Str("").Str("");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "LIST" || r.fields.size() < 2) return base::Ok();
    std::string_view d = r.fields[1].Str();
    if (d.size() == 1) sep = d[0];
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return sep;
}

}  // namespace vellumark::imapclient
