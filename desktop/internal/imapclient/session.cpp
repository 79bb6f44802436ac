/*
 * Opens IMAP connections, signs in and runs mailbox work on them. The connect functions go through
 * Open, which dials and reads the greeting, then through LoginOn or AuthenticateOn, which hand the
 * client to a Session; AutoConnectWith tries discovered servers in turn. Session methods build a
 * Command, gather the server's responses in a callback while Execute runs, and pass a failure
 * through Classify, so that callers can tell limits, missing mailboxes and refused credentials
 * apart. Several methods select a mailbox themselves, so a call can change which mailbox is
 * selected for the next one.
 */
#include "desktop/internal/imapclient/session.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <iterator>
#include <optional>
#include <set>

#include "base/format.h"

namespace vellumark::imapclient {
namespace {

// A Message-ID without its angle brackets.
std::string_view BareMessageID(std::string_view id) {
  // Brackets and spaces go in whatever order they come: " <1@x> " gives "1@x", and "<>" gives an
  // empty view. The result points into the argument and is valid only as long as that text.
  while (!id.empty() && (id.front() == '<' || id.front() == '>' || id.front() == ' ')) {
    id.remove_prefix(1);
  }
  while (!id.empty() && (id.back() == '<' || id.back() == '>' || id.back() == ' ')) {
    id.remove_suffix(1);
  }
  return id;
}

// Ascending, without duplicates and without 0 (which no message has).
std::vector<uint32_t> SortedUIDs(std::vector<uint32_t> uids) {
  // Sorting comes first because unique drops only equal neighbours: {7, 0, 3, 7} becomes {0, 3, 7,
  // 7}, then {0, 3, 7}, then {3, 7}. The set intersections further down depend on this order.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::erase(uids, 0u);
  return uids;
}

// The UIDs of a sequence set of numbers and ranges ("2:4,7"), ascending; nullopt when it
// is not one (or names "*", which a server's own report does not).
std::optional<std::vector<uint32_t>> ParseUIDSet(std::string_view set) {
  // A few bytes such as "1:4294967295" could otherwise expand into billions of entries, so a set
  // of more than 1048576 UIDs is turned down as a whole.
  constexpr uint64_t kMaxExpanded = 1u << 20;
  std::vector<uint32_t> out;
  auto number = [](std::string_view t) -> std::optional<uint32_t> {
    // UINT32_MAX has ten digits, so a longer text is not read at all, and ten digits cannot
    // overflow the 64-bit sum.
    if (t.empty() || t.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
  };
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view part = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    size_t colon = part.find(':');
    auto lo = number(part.substr(0, colon));
    // A part without a colon is a range of one: "7" is read as 7:7.
    auto hi = colon == std::string_view::npos ? lo : number(part.substr(colon + 1));
    if (!lo || !hi) return std::nullopt;
    // The ends of a range may come in either order, so "4:2" means the same as "2:4".
    if (*lo > *hi) std::swap(lo, hi);
    // The difference is one less than the number of UIDs in the range, hence >=. For a first part,
    // 1:1048576 gives 1048575 and passes, and 1:1048577 gives 1048576 and is refused.
    if (out.size() + (uint64_t{*hi} - *lo) >= kMaxExpanded) return std::nullopt;
    // The counter has 64 bits so that it can step past a range ending at UINT32_MAX; a 32-bit one
    // would wrap to 0 and never leave the loop.
    for (uint64_t u = *lo; u <= *hi; ++u) out.push_back(static_cast<uint32_t>(u));
  }
  // Parts may overlap or come out of order: "7,2:4,3" gives 2, 3, 4, 7.
  return SortedUIDs(std::move(out));
}

std::string DecodeNameOrRaw(std::string_view raw) {
  // A name that does not decode is kept as the server sent it, so the mailbox still appears in the
  // lists.
  auto decoded = DecodeMailboxName(raw);
  return decoded ? *decoded : std::string(raw);
}

// A tagged NO to LOGIN or AUTHENTICATE is the server refusing these credentials, whatever
// its text says (few servers send RFC 5530's codes), unless its code says the refusal is
// temporary or a matter of policy. A transport failure is never a refusal.
base::Error ClassifyLogin(base::Error err) {
  const ServerError* se = base::As<ServerError>(err);
  // A BAD answer, or a NO to some other command, says nothing certain about the credentials and
  // gets the general classification.
  if (se == nullptr || se->status != "NO" ||
      (se->command != "LOGIN" && se->command != "AUTHENTICATE")) {
    return Classify(std::move(err));
  }
  for (std::string_view code :
       {"UNAVAILABLE", "LIMIT", "INUSE", "PRIVACYREQUIRED", "SERVERBUG", "OVERQUOTA"}) {
    // A provider's limit is told apart (ErrProviderLimit); the others stay as they are.
    if (se->code == code) return Classify(std::move(err));
  }
  // ErrAuthFailed comes first and the server's own words follow as text. AuthenticateOn looks for
  // this error to decide on a second attempt, and AutoConnectWith to decide whether to stop.
  return base::Errorf("%w: %v", base::Error::From(ErrAuthFailed), err);
}

}  // namespace

base::Result<std::unique_ptr<Session>> LoginOn(const base::Context& ctx,
                                               std::unique_ptr<Client> client,
                                               std::string_view user, std::string_view password) {
  // A server may greet with PREAUTH, and then the connection is already signed in and LOGIN is not
  // valid on it. The greeting must therefore have been read before this call.
  if (!client->Preauthenticated()) {
    if (auto st = client->Login(ctx, user, password); !st) {
      client->Close();
      return base::Fail(ClassifyLogin(st.error()));
    }
  }
  return std::make_unique<Session>(std::move(client));
}

namespace {

// Words of providers that throttle without a response code.
bool SaysThrottled(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words are in lower case to match the lowered text. "throttl" covers both "throttled" and
  // "throttling".
  for (std::string_view w : {"[overquota]", "[limit]", "[unavailable]", "[throttled]", "throttl",
                             "bandwidth limit", "too many simultaneous", "rate limit"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Puts a known error in front of a server's answer, or gives the error back unchanged when nothing
// matches. The first match wins, with limits tested before the rest: a NO with
// AUTHENTICATIONFAILED whose text says "rate limit" counts as a limit, not as a wrong password.
base::Error Classify(base::Error err) {
  const ServerError* se = base::As<ServerError>(err);
  if (se == nullptr) {
    // A connection the server ended with a BYE that names a limit.
    if (err.Text().find("(BYE ") != std::string::npos && SaysThrottled(err.Text())) {
      return base::Errorf("%w: %v", base::Error::From(ErrProviderLimit), err);
    }
    return err;
  }
  if (se->status != "NO" && se->status != "BAD") return err;
  // Free text is searched only for a NO. A BAD counts as a limit by its code alone.
  if (se->code == "OVERQUOTA" || se->code == "LIMIT" || se->code == "UNAVAILABLE" ||
      se->code == "THROTTLED" || (se->status == "NO" && SaysThrottled(se->text))) {
    return base::Errorf("%w: %v", base::Error::From(ErrProviderLimit), err);
  }
  if (se->code == "TRYCREATE" || se->code == "NONEXISTENT") {
    return base::Errorf("%w: %v", base::Error::From(ErrMailboxNotFound), err);
  }
  if (se->code == "AUTHENTICATIONFAILED" || se->code == "AUTHORIZATIONFAILED") {
    return base::Errorf("%w: %v", base::Error::From(ErrAuthFailed), err);
  }
  return err;
}

base::Result<std::string> PickTrashMailbox(const std::vector<ListEntry>& mailboxes,
                                           const std::vector<NamespacePrefix>& personal) {
  // Having no Trash is an error here, not an empty name, so a caller cannot go on to move messages
  // to nowhere.
  if (auto m = MailboxWithRole(mailboxes, personal, Role::Trash)) return *m;
  return base::Fail(base::Error::New("imapclient: no Trash mailbox found"));
}

Session::Session(std::unique_ptr<Client> client) : client_(std::move(client)) {}

// Dropping a session closes the connection without a LOGOUT; Logout is the call that says goodbye
// to the server first.
Session::~Session() { Close(); }

void Session::Close() {
  if (client_) client_->Close();
}

base::Result<Session::Selected> Session::Select(const base::Context& ctx, std::string_view mailbox,
                                                bool readOnly) {
  plan_.reset();
  selectedReadOnly_.reset();  // a failed SELECT leaves no mailbox selected
  Selected sel;
  Command cmd(readOnly ? "EXAMINE" : "SELECT");
  cmd.Mailbox(mailbox);
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    // The values come as codes of untagged OK responses, such as "* OK [UIDVALIDITY 42]", while
    // the message count comes as "* 17 EXISTS". A value the server leaves out keeps its default in
    // `sel`.
    if (r.status == "OK" && !r.codeArgs.empty()) {
      if (r.code == "UIDVALIDITY") sel.uidValidity = ToUID(r.codeArgs[0]);
      if (r.code == "UIDNEXT") sel.uidNext = ToUID(r.codeArgs[0]);
    } else if (r.name == "EXISTS" && r.number && *r.number <= UINT32_MAX) {
      sel.exists = static_cast<uint32_t>(*r.number);
    }
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  // Set only after the server has accepted the command, so it has a value just when a mailbox is
  // selected.
  selectedReadOnly_ = readOnly;
  return sel;
}

base::Result<std::vector<uint32_t>> Session::UIDSearch(const base::Context& ctx,
                                                       const Command& cmd) {
  // UIDs are gathered over however many SEARCH responses arrive, in the server's order and with
  // any repeats, so callers sort them. No match is an empty vector, not an error.
  std::vector<uint32_t> uids;
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "SEARCH") return base::Ok();
    for (const Value& v : r.fields) {
      // One bad value fails the whole search, since leaving it out would make a message look
      // absent.
      if (!v.IsNumber() || v.number == 0 || v.number > UINT32_MAX) {
        return base::Fail(base::Error::New("imap: malformed response: bad SEARCH result"));
      }
      uids.push_back(static_cast<uint32_t>(v.number));
    }
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return uids;
}

base::Result<std::vector<std::string>> Session::ListMailboxes(const base::Context& ctx) {
  std::vector<std::string> names;
  Command cmd("LIST");
  // An empty reference with the pattern "*" matches mailboxes at every level of the hierarchy.
  cmd.Str("").Str("*");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    // A LIST response holds the attributes, the delimiter and the name, in that order, so the name
    // is the third field.
    if (r.name == "LIST" && r.fields.size() >= 3)
      names.push_back(DecodeNameOrRaw(r.fields[2].Str()));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return names;
}

base::Result<uint32_t> Session::MessageCount(const base::Context& ctx, std::string_view mailbox) {
  // Stays 0 when the server answers OK but sends no MESSAGES item.
  uint32_t count = 0;
  Command cmd("STATUS");
  cmd.Mailbox(mailbox).Raw("(MESSAGES)");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "STATUS" || r.fields.size() < 2 || !r.fields[1].IsList()) return base::Ok();
    const auto& items = r.fields[1].list;
    // The list alternates names and values, as in (MESSAGES 231). The bound i + 1 keeps a name
    // without a value from reading past the end.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].IsAtom("MESSAGES")) count = ToUID(items[i + 1]);
    }
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return count;
}

base::Result<uint32_t> Session::UIDValidityOf(const base::Context& ctx, std::string_view mailbox) {
  // This reads the value by opening the mailbox, so the mailbox is selected read-only afterwards
  // and the earlier selection is gone.
  Selected sel = VL_TRY(Select(ctx, mailbox, true));
  return sel.uidValidity;
}

base::Result<std::pair<uint32_t, bool>> Session::SearchByMessageID(const base::Context& ctx,
                                                                   std::string_view mailbox,
                                                                   std::string_view messageID) {
  // An empty search string would match every message that has the header, so the answer is given
  // without asking the server.
  if (messageID.empty()) return std::pair<uint32_t, bool>{0, false};
  VL_TRY(Select(ctx, mailbox, true));
  Command cmd("UID SEARCH");
  cmd.Raw("HEADER").Str("Message-Id").Str(messageID);
  std::vector<uint32_t> uids = VL_TRY(UIDSearch(ctx, cmd));
  // Without this return the FETCH below would go out with an empty UID set, which is not valid
  // IMAP.
  if (uids.empty()) return std::pair<uint32_t, bool>{0, false};
  // The header search matches substrings ("1@x" is inside "<11@x>"): keep the exact ones.
  std::sort(uids.begin(), uids.end());
  std::vector<uint32_t> exact;
  Command fetch("UID FETCH");
  fetch.Raw(FormatUIDSet(uids)).Raw("(UID ENVELOPE)");
  auto r = client_->Execute(ctx, fetch, [&](Response& r) -> base::Status {
    if (r.name != "FETCH") return base::Ok();
    const Value* uid = FetchItem(r, "UID");
    const Value* env = FetchItem(r, "ENVELOPE");
    if (uid == nullptr || env == nullptr) return base::Ok();
    auto e = ParseEnvelope(*env);
    if (!e) return base::Fail(e.error());
    // Only the server's value is stripped of its brackets, so messageID has to be passed in
    // without them or nothing matches. A search for "1@x" that finds <11@x> as UID 5 and <1@x> as
    // UID 9 keeps just 9.
    if (BareMessageID(e->messageID) == messageID) exact.push_back(ToUID(*uid));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  std::sort(exact.begin(), exact.end());
  exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
  // Two messages with the same Message-ID give "not found" as well: the caller gets a UID only
  // when it can mean one message.
  if (exact.size() != 1 || exact[0] == 0) return std::pair<uint32_t, bool>{0, false};
  return std::pair<uint32_t, bool>{exact[0], true};
}

base::Result<std::vector<uint32_t>> Session::PresentUIDs(const base::Context& ctx,
                                                         std::string_view mailbox,
                                                         const std::vector<uint32_t>& uids) {
  std::vector<uint32_t> sorted = SortedUIDs(uids);
  // With nothing to look for, no command is sent and the selected mailbox stays as it was.
  if (sorted.empty()) return sorted;
  VL_TRY(Select(ctx, mailbox, true));
  return SearchUIDs(ctx, sorted);
}

// Searches the mailbox that is selected now, so callers must have selected one, and must pass a
// list that is not empty and is in ascending order. Asked for {3, 5, 9} and answered with 9 3 12,
// it returns {3, 9}.
base::Result<std::vector<uint32_t>> Session::SearchUIDs(const base::Context& ctx,
                                                        const std::vector<uint32_t>& sorted) {
  Command cmd("UID SEARCH");
  cmd.Raw("UID").Raw(FormatUIDSet(sorted));
  std::vector<uint32_t> found = VL_TRY(UIDSearch(ctx, cmd));
  // Only what was asked for, whatever the server answers.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<uint32_t> out;
  std::set_intersection(found.begin(), found.end(), sorted.begin(), sorted.end(),
                        std::back_inserter(out));
  return out;
}

base::Result<MessageIDMapResult> Session::MessageIDMap(const base::Context& ctx,
                                                       std::string_view mailbox) {
  Selected sel = VL_TRY(Select(ctx, mailbox, true));
  MessageIDMapResult res;
  res.UIDValidity = sel.uidValidity;
  // An empty mailbox has no last message whose UID could be asked for.
  if (sel.exists == 0) return res;
  std::set<std::string> ambiguous;
  // In UID windows, so no answer holds more than one window's envelopes.
  uint32_t top = VL_TRY(UIDOfMessage(ctx, sel.exists));
  // The counter has 64 bits so that adding a window near the top of the UID range cannot wrap.
  // With a window of 1000 and a top of 2500, the requests would be 1:1000, 1001:2000 and
  // 2001:2500.
  for (uint64_t from = 1; from <= top; from += kUIDWindow) {
    uint64_t to = std::min<uint64_t>(top, from + kUIDWindow - 1);
    Command cmd("UID FETCH");
    cmd.Raw(base::Sprintf("%d:%d (UID ENVELOPE)", from, to));
    auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
      if (r.name != "FETCH") return base::Ok();
      const Value* uid = FetchItem(r, "UID");
      const Value* env = FetchItem(r, "ENVELOPE");
      if (uid == nullptr || env == nullptr) return base::Ok();
      uint32_t u = ToUID(*uid);
      // "a:b" also answers the highest message when every UID is below a.
      if (u < from || u > to) return base::Ok();
      auto e = ParseEnvelope(*env);
      if (!e) return base::Fail(e.error());
      std::string_view id = BareMessageID(e->messageID);
      // Messages without a Message-ID are left out; otherwise they would all meet under the empty
      // key.
      if (id.empty()) return base::Ok();
      // The first UID stays in the map until all windows are read. Erasing it at the second
      // sighting would let a third message with the same ID enter as if it were the only one.
      if (!res.IDs.emplace(std::string(id), u).second) ambiguous.emplace(id);
      return base::Ok();
    });
    if (!r) return base::Fail(Classify(r.error()));
  }
  for (const auto& id : ambiguous) res.IDs.erase(id);
  return res;
}

base::Result<std::vector<ListEntry>> Session::ListMailboxEntries(const base::Context& ctx) {
  std::vector<ListEntry> entries;
  Command cmd("LIST");
  cmd.Str("").Str("*");
  // The RETURN option is an extension, and a server that does not know it may reject the whole
  // LIST. Without it the roles rest on whatever attributes a plain LIST brings, and on names.
  if (client_->HasCapability("SPECIAL-USE")) cmd.Raw("RETURN (SPECIAL-USE)");
  auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
    if (r.name != "LIST" || r.fields.size() < 3) return base::Ok();
    ListEntry e;
    e.Name = DecodeNameOrRaw(r.fields[2].Str());
    if (r.fields[0].IsList()) {
      for (const Value& a : r.fields[0].list) e.Attributes.emplace_back(a.Str());
    }
    entries.push_back(std::move(e));
    return base::Ok();
  });
  if (!r) return base::Fail(Classify(r.error()));
  return entries;
}

base::Result<std::string> Session::TrashMailbox(const base::Context& ctx) {
  std::vector<ListEntry> listed = VL_TRY(ListMailboxEntries(ctx));
  // The namespaces let a name such as "INBOX.Trash" be compared without its prefix.
  return PickTrashMailbox(listed, VL_TRY(PersonalNamespaces(ctx)));
}

base::Result<std::vector<NamespacePrefix>> Session::PersonalNamespaces(const base::Context& ctx) {
  // Asked once for each session. A failed request stores nothing, so the next call asks again.
  if (personal_) return *personal_;
  std::vector<NamespacePrefix> out;
  if (client_->HasCapability("NAMESPACE")) {
    auto r = client_->Execute(ctx, Command("NAMESPACE"), [&](Response& r) -> base::Status {
      // * NAMESPACE (("INBOX." ".")) NIL NIL: the first field is the personal one.
      if (r.name != "NAMESPACE" || r.fields.empty() || !r.fields[0].IsList()) return base::Ok();
      for (const Value& ns : r.fields[0].list) {
        if (!ns.IsList() || ns.list.empty()) continue;
        NamespacePrefix p;
        p.Prefix = DecodeNameOrRaw(ns.list[0].Str());
        // Only a delimiter of one byte is taken; in other cases it stays 0, which stands for no
        // hierarchy.
        if (ns.list.size() > 1 && ns.list[1].Str().size() == 1) p.Delimiter = ns.list[1].Str()[0];
        out.push_back(std::move(p));
      }
      return base::Ok();
    });
    if (!r) return base::Fail(Classify(r.error()));
  }
  // A server without NAMESPACE, or with no personal entry in its answer, counts as having one
  // empty prefix, so callers always get at least one entry.
  if (out.empty()) out.push_back(NamespacePrefix{});
  personal_ = out;
  return out;
}

base::Result<std::vector<uint32_t>> Session::MoveToTrash(const base::Context& ctx,
                                                         std::string_view source,
                                                         std::string_view trash,
                                                         const std::vector<uint32_t>& uids) {
  std::vector<uint32_t> sorted = SortedUIDs(uids);
  if (sorted.empty()) return sorted;
  // Opened for writing, because messages cannot be removed from a mailbox opened with EXAMINE.
  VL_TRY(Select(ctx, source, false));
  // A UID that is gone (moved or deleted meanwhile) is not moved again, and is not
  // reported as moved.
  std::vector<uint32_t> present = VL_TRY(SearchUIDs(ctx, sorted));
  if (present.empty()) return present;
  // From here on the commands name only the UIDs just found, not the whole list the caller gave.
  std::string set = FormatUIDSet(present);
  std::optional<std::vector<uint32_t>> copied;  // from COPYUID, when the server sends it
  auto noteCopied = [&](const Response& r) {
    // COPYUID carries the UIDVALIDITY of the target, the source UIDs and the new UIDs. The second
    // is read, since callers know the messages by their source UIDs. A set that does not parse
    // leaves `copied` unset.
    if (r.code != "COPYUID" || r.codeArgs.size() < 3) return;
    if (auto uids = ParseUIDSet(r.codeArgs[1].Str())) copied = std::move(*uids);
  };
  // The code is looked for in two places because servers differ by command: MOVE reports it in an
  // untagged OK, COPY in the tagged one. The callback sees the untagged responses, and the final
  // result is checked after it.
  auto run = [&](Command cmd) -> base::Status {
    auto r = client_->Execute(ctx, cmd, [&](Response& r) -> base::Status {
      noteCopied(r);
      return base::Ok();
    });
    if (!r) return base::Fail(Classify(r.error()));
    noteCopied(*r);
    return base::Ok();
  };
  // MOVE does in one command what otherwise takes a copy, a flag and an expunge.
  if (client_->HasCapability("MOVE")) {
    Command move("UID MOVE");
    move.Raw(set).Mailbox(trash);
    VL_TRY(run(std::move(move)));
  } else {
    Command copy("UID COPY");
    copy.Raw(set).Mailbox(trash);
    // The copy must succeed before anything is marked as deleted: a failure returns here and
    // leaves the source mailbox untouched.
    VL_TRY(run(std::move(copy)));
    Command store("UID STORE");
    store.Raw(set).Raw("+FLAGS.SILENT (\\Deleted)");
    VL_TRY(run(std::move(store)));
    if (client_->HasCapability("UIDPLUS")) {
      Command expunge("UID EXPUNGE");
      // UID EXPUNGE removes only messages in this set, even when others in the mailbox carry
      // \Deleted.
      expunge.Raw(set);
      VL_TRY(run(std::move(expunge)));
    } else {
      VL_TRY(run(Command("EXPUNGE")));
    }
  }
  // Without COPYUID, the UIDs found before the move are the best answer there is. With it, {4, 5,
  // 9} present and a reported source set of 4:5 give {4, 5}.
  if (!copied) return present;
  std::vector<uint32_t> moved;
  std::set_intersection(copied->begin(), copied->end(), present.begin(), present.end(),
                        std::back_inserter(moved));
  return moved;
}

base::Status Session::Logout(const base::Context& ctx) {
  auto r = client_->Execute(ctx, Command("LOGOUT"));
  // The connection is closed whether or not the server answered, before the result is looked at.
  client_->Close();
  if (!r) return base::Fail(Classify(r.error()));
  return base::Ok();
}

namespace {

// The client of a new connection that has read the greeting (and upgraded with STARTTLS
// when `security` says so), ready to log in.
base::Result<std::unique_ptr<Client>> Open(const base::Context& ctx, const std::string& host,
                                           int port, std::string_view security,
                                           const ConnectOptions& opts) {
  std::string addr = JoinHostPort(host, port);
  // Only this value starts without encryption; anything else, even an unknown word, takes the TLS
  // path below.
  if (security == kSecurityStartTLS) {
    DialOptions dial = opts.dial;
    // A timeout of zero means the caller set none. The change is made on a copy, so the caller's
    // options stay as they are.
    if (dial.connectTimeout.count() == 0) dial.connectTimeout = std::chrono::seconds(30);
    auto stream = Dial(ctx, host, port, false, dial);
    if (!stream)
      return base::Fail(base::Errorf("imapclient: STARTTLS %s: %w", addr, stream.error()));
    auto client = std::make_unique<Client>(std::move(*stream), opts.limits);
    // The server speaks first, so the greeting has to be read before STARTTLS can be sent. A
    // failure of either step ends in the same block below.
    base::Status st = client->ReadGreeting(ctx);
    if (st) st = client->StartTLS(ctx, host);
    if (!st) {
      client->Close();
      return base::Fail(base::Errorf("imapclient: STARTTLS %s: %w", addr, Classify(st.error())));
    }
    return client;
  }
  auto stream = Dial(ctx, host, port, true, opts.dial);
  if (!stream) return base::Fail(base::Errorf("imapclient: dial TLS %s: %w", addr, stream.error()));
  auto client = std::make_unique<Client>(std::move(*stream), opts.limits);
  if (auto st = client->ReadGreeting(ctx); !st) {
    client->Close();
    return base::Fail(Classify(st.error()));
  }
  return client;
}

}  // namespace

base::Result<std::unique_ptr<Session>> ConnectWithOptions(
    const base::Context& ctx, const std::string& host, int port, std::string_view security,
    std::string_view user, std::string_view password, const ConnectOptions& opts) {
  // If the connection cannot be opened, the error returns from here and the password is never
  // sent.
  auto client = VL_TRY(Open(ctx, host, port, security, opts));
  return LoginOn(ctx, std::move(client), user, password);
}

base::Result<std::unique_ptr<Session>> ConnectWithToken(const base::Context& ctx,
                                                        const std::string& host, int port,
                                                        std::string_view security,
                                                        const TokenLogin& login,
                                                        const ConnectOptions& opts) {
  auto client = VL_TRY(Open(ctx, host, port, security, opts));
  // The host and port are passed on because an OAUTHBEARER response names the server it is meant
  // for.
  return AuthenticateOn(ctx, std::move(client), login, host, port);
}

base::Result<std::unique_ptr<Session>> AuthenticateOn(const base::Context& ctx,
                                                      std::unique_ptr<Client> client,
                                                      const TokenLogin& login,
                                                      const std::string& host, int port) {
  // On a connection that is already signed in, no token is asked for.
  if (client->Preauthenticated()) return std::make_unique<Session>(std::move(client));
  // Each failure below leaves through this function, so the connection is closed before the error
  // is returned.
  auto fail = [&](base::Error err) {
    client->Close();
    return base::Fail(std::move(err));
  };
  // A list that names no IMAP4 revision is taken as not known yet. It is asked for here because
  // the choice of mechanism below reads the AUTH= entries.
  if (!client->HasCapability("IMAP4rev1") && !client->HasCapability("IMAP4rev2")) {
    if (auto st = client->RefreshCapabilities(ctx); !st) return fail(Classify(st.error()));
  }
  TokenMechanism mech = login.mechanism;
  TokenMechanism other =
      mech == TokenMechanism::XOAuth2 ? TokenMechanism::OAuthBearer : TokenMechanism::XOAuth2;
  auto offered = [&](TokenMechanism m) {
    return client->HasCapability("AUTH=" + std::string(TokenMechanismName(m)));
  };
  // The configured mechanism is kept when it is offered. When neither is, it also stays, so the
  // error names the one the user configured.
  if (!offered(mech) && offered(other)) mech = other;
  if (!offered(mech)) {
    return fail(base::Errorf("imapclient: the server offers no sign-in with a token (%s)",
                             TokenMechanismName(mech)));
  }
  bool refused = false;
  // At most two attempts. The first asks for a token with refused = false; after a refusal the
  // token function is called with true, so it can fetch a fresh one. Whatever goes wrong in the
  // second attempt is final.
  for (int attempt = 0;; ++attempt) {
    auto token = login.token(ctx, refused);
    // An error from the token function is returned as it is, so a caller can recognise its own
    // error.
    if (!token) return fail(token.error());
    auto st = client->Authenticate(ctx, TokenMechanismName(mech),
                                   TokenInitialResponse(mech, login.user, host, port, *token),
                                   TokenErrorReply(mech));
    if (st) break;
    base::Error err = ClassifyLogin(st.error());
    // Only refused credentials are worth a new token. A limit, a lost connection or a protocol
    // error would not change with one.
    if (!err.Is(ErrAuthFailed) || attempt > 0) return fail(std::move(err));
    refused = true;
  }
  return std::make_unique<Session>(std::move(client));
}

base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, const std::string& host,
                                               int port, std::string_view user,
                                               std::string_view password) {
  return ConnectWithOptions(ctx, host, port, kSecurityTLS, user, password, {});
}

base::Result<std::unique_ptr<Session>> ConnectWith(const base::Context& ctx,
                                                   const std::string& host, int port,
                                                   std::string_view security, std::string_view,
                                                   std::string_view user,
                                                   std::string_view password) {
  return ConnectWithOptions(ctx, host, port, security, user, password, {});
}

std::expected<AutoConnectResult, AutoConnectFailure> AutoConnectWith(
    const base::Context& ctx, std::string_view address, std::string_view password,
    const std::vector<DiscoverOption>& options, const CandidateConnector& connect) {
  // The last "@" is the one that counts, since a quoted local part may contain others:
  // "a@b"@example.org gives example.org. Text without an "@" is taken as the domain itself.
  size_t at = address.rfind('@');
  std::string domain(at == std::string_view::npos ? address : address.substr(at + 1));
  std::vector<ServerConfig> candidates = Discover(ctx, domain, options);
  // Leaving here also makes sure that the loop runs at least once, so `last` holds an error when
  // it is read at the end.
  if (candidates.empty()) {
    return std::unexpected(AutoConnectFailure{
        base::Errorf("imapclient: could not determine settings for %q", domain), {}});
  }
  std::optional<base::Error> last;
  for (const ServerConfig& c : candidates) {
    // A cancelled or expired context ends the search between candidates, and its error becomes the
    // one reported.
    if (auto st = ctx.Err(); !st) {
      last = st.error();
      break;
    }
    auto s = connect(ctx, c, address, password);
    // The settings go back with the session, so the caller knows which candidate worked.
    if (s) return AutoConnectResult{std::move(*s), c};
    const base::Error& err = s.error();
    // A refusal by a server that discovery really named is final: other servers would only be
    // given the same password. A guessed host may belong to someone else's service, so its refusal
    // does not end the search.
    if (base::Is(err, ErrAuthFailed) && c.Source != "guess")
      return std::unexpected(AutoConnectFailure{err, c});
    last = err;
  }
  // Only the last candidate's error is kept in the message, and no settings are returned, since no
  // single candidate is to blame.
  return std::unexpected(AutoConnectFailure{
      base::Errorf("imapclient: no working IMAP server for %q: %w", domain, *last), {}});
}

std::expected<AutoConnectResult, AutoConnectFailure> AutoConnect(
    const base::Context& ctx, std::string_view address, std::string_view password,
    const std::vector<DiscoverOption>& options) {
  // The connector is a parameter of AutoConnectWith, so the order and the stopping rules can be
  // run without a network; this one makes real connections with default options.
  return AutoConnectWith(ctx, address, password, options,
                         [](const base::Context& ctx, const ServerConfig& c, std::string_view user,
                            std::string_view password) {
                           return ConnectWith(ctx, c.Host, c.Port, c.Security, c.Source, user,
                                              password);
                         });
}

}  // namespace vellumark::imapclient
