// The mail views of the local API.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "base/format.h"
#include "base/userfiles.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/mail.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/senderaddr/senderaddr.h"

namespace vellumark::clientapi {

namespace {

// The handlers pass this one process-wide context to the database and the app. It is built on the
// first call and lives until the program ends, so the returned reference stays valid and carries
// nothing about a single request.
const base::Context& requestContext() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace

base::Result<base::Bytes> ClientFetcher::GetObject(const base::Context& ctx, std::string_view id) {
  cloudapi::BufferWriter out;
  VL_TRY(client_->GetObject(ctx, id, out));
  // A member of a local is not moved on return by itself, so without the explicit move the whole
  // object would be copied into the result.
  return std::move(out.data);
}

base::OrderedJson MessageViewJSON(const statedb::MessageView& m) {
  // Every view shows a sender by the same rule.
  senderaddr::Shown shown = senderaddr::Display(m.Sender);
  return base::OrderedJson{{"uuid", m.UUID},
                           {"accountUuid", m.AccountUUID},
                           {"folderUuid", m.FolderUUID},
                           {"subject", m.Subject},
                           {"sender", m.Sender},
                           {"senderName", shown.Name},
                           {"senderAddress", shown.Address},
                           {"snippet", m.Snippet},
                           {"sentAt", m.SentAt},
                           {"size", m.Size},
                           {"hasAttachment", m.HasAttachment},
                           {"folderPath", m.FolderPath}};
}

base::OrderedJson MessageViewsJSON(const std::vector<statedb::MessageView>& list) {
  // Starting from an explicit array makes an empty list come out as [] rather than null, so
  // clients can iterate over it without a special case.
  base::OrderedJson out = base::OrderedJson::array();
  for (const statedb::MessageView& m : list) out.push_back(MessageViewJSON(m));
  return out;
}

// The account key is accountId here but accountUuid in a message row. Clients read both spellings,
// so they cannot be swapped.
base::OrderedJson MailFolderJSON(const statedb::MailFolderView& f) {
  return base::OrderedJson{
      {"uuid", f.UUID}, {"accountId", f.AccountID}, {"parentUuid", f.ParentUUID}, {"name", f.Name}};
}

// Cleans the wanted name, falls back to one built from the message id when nothing usable is left,
// and then makes sure of the suffix. "  ../../notes  " becomes "notes.eml", and both "" and "/"
// become "file-message-<id>.eml".
std::string EmlFileName(std::string_view name, std::string_view id) {
  std::string out = base::SafeFileName(name, "file-message-" + std::string(id));
  // The lower-case copy serves only the suffix test. "Report.EML" therefore passes as it is and
  // keeps its own capitals instead of becoming "Report.EML.eml".
  std::string lower = out;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of a UTF-8 name can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.ends_with(".eml")) out += ".eml";
  return out;
}

// Yields either a checked page or the finished error response, which the caller returns as it
// stands. With `folder_required` false an empty folder gets through, and the meaning of that is
// left to the query.
std::expected<FolderPageRequest, Response> DecodeFolderPage(const Request& r,
                                                            bool folder_required) {
  auto fields = decode(r);
  if (!fields) return std::unexpected(fields.error());
  FolderPageRequest p;
  // The readers are chained and Done reports the outcome once, so `p` must not be used before this
  // test has passed.
  if (auto done = fields->Str("FolderUuid", &p.Folder)
                      .Int("Limit", &p.Limit)
                      .Int("Offset", &p.Offset)
                      .Str("AccountUuid", &p.Account)
                      .Done();
      !done) {
    return std::unexpected(BadRequest(done.error()));
  }
  Check check;
  if (folder_required) {
    check.Required("FolderUuid", p.Folder, kMaxFolderKeyBytes);
  } else {
    check.Text("FolderUuid", p.Folder, kMaxFolderKeyBytes);
  }
  // A Limit of 0 is valid and goes on to the query unchanged, unlike in Search, which replaces it
  // with a default of its own.
  if (auto bad = check.Range("Limit", p.Limit, 0, kMaxListLimit)
                     .Range("Offset", p.Offset, 0, INT32_MAX)
                     .Text("AccountUuid", p.Account, 64)
                     .Failed()) {
    return std::unexpected(*bad);
  }
  return p;
}

namespace routes {

Response MailFolders(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string account;
  if (auto done = fields->Str("AccountUuid", &account).Done(); !done) {
    return BadRequest(done.error());
  }
  // Only the text and its length are checked, not the form of a UUID, because account ids such as
  // "acc-1" are accepted too.
  if (auto bad = Check().Text("AccountUuid", account, 64).Failed()) return *bad;
  auto folders = db->ListMailFolders(requestContext(), account);
  if (!folders) return WriteErr(folders.error());
  base::OrderedJson out = base::OrderedJson::array();
  for (const statedb::MailFolderView& f : *folders) out.push_back(MailFolderJSON(f));
  return WriteStatus(200, out);
}

// The request has no fields to read, so its body is ignored. If acc-1 has 2 messages in INBOX and
// acc-2 has 3, "counts" says INBOX 5 while "byAccount" keeps the 2 and the 3 apart.
Response FolderCounts(ServiceCore&, const Unlocked& unlocked, const Request&) {
  statedb::DB* db = unlocked.DB;
  auto counts = db->MessageCountsByFolder(requestContext());
  if (!counts) return WriteErr(counts.error());
  // "counts" adds up every account's mailboxes of a name; "byAccount" keeps each
  // account's apart for the folder tree.
  base::Json map = base::Json::object();
  for (const auto& [folder, n] : counts->Total) map[folder] = n;
  base::Json by_account = base::Json::object();
  for (const auto& [account, folders] : counts->ByAccount) {
    base::Json m = base::Json::object();
    for (const auto& [folder, n] : folders) m[folder] = n;
    by_account[account] = std::move(m);
  }
  return WriteStatus(200, base::Json{{"counts", map}, {"byAccount", by_account}});
}

// DecodeFolderPage has already turned bad input into a response, so past the first test the page
// values are within their limits. The folder is optional here.
Response Messages(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  auto page = DecodeFolderPage(r, false);
  if (!page) return page.error();
  auto list = unlocked.DB->ListMessages(requestContext(), page->Folder, page->Limit, page->Offset,
                                        page->Account);
  if (!list) return WriteErr(list.error());
  return WriteStatus(200, MessageViewsJSON(*list));
}

}  // namespace routes

// Where a folder's list (newest first) reaches a time: {`offset`: the number of messages
// sent at or after `At`}.
namespace routes {

Response MessageOffset(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string folder, account;
  int64_t at = 0;
  if (auto done =
          fields->Str("FolderUuid", &folder).Int("At", &at).Str("AccountUuid", &account).Done();
      !done) {
    return BadRequest(done.error());
  }
  // The count includes messages sent exactly at `at`, despite the name of the call. With messages
  // at 1797328800 and 1797300000, an `at` of 1797300000 gives 2 and 1797300001 gives 1. In a
  // newest-first list that number is also the index of the first older row.
  auto n = db->MessagesNewerThan(requestContext(), folder, at, account);
  if (!n) return WriteErr(n.error());
  return WriteStatus(200, base::Json{{"offset", *n}});
}

// Answers from the state database alone, so it gives the list fields of a message; ReadMessage is
// the route that gets the body.
Response Message(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) return BadRequest(done.error());
  // The check receives the id by pointer, so the lookup has to come after it and use the id as the
  // check leaves it.
  if (auto bad = Check().UUID("Uuid", &id).Failed()) return *bad;
  auto m = db->GetMessage(requestContext(), id);
  if (!m && base::Is(m.error(), statedb::ErrNotFound)) {
    return BadField("Uuid", "names no archived message");
  }
  // An unknown id was answered above as a bad field of the request. What arrives here is a failure
  // of the lookup itself and goes out as a server error.
  if (!m) return WriteErr(m.error());
  return WriteStatus(200, MessageViewJSON(*m));
}

}  // namespace routes

// The most results one page of a search carries.
constexpr int64_t kMaxPage = 1000;

namespace routes {

Response Search(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string query;
  int64_t limit = 0, offset = 0;
  if (auto done = fields->Str("Query", &query).Int("Limit", &limit).Int("Offset", &offset).Done();
      !done) {
    return BadRequest(done.error());
  }
  // The shift is done on int64_t because 1 << 40 would overflow a 32-bit int.
  if (auto bad = Check()
                     .Text("Query", query, kMaxQueryBytes)
                     .Range("Limit", limit, 0, kMaxListLimit)
                     .Range("Offset", offset, 0, int64_t{1} << 40)
                     .Failed()) {
    return *bad;
  }
  // The limit is settled in two steps before the search: 0 means 100, 250 stays 250, and no value
  // above kMaxPage gets through.
  if (limit == 0) limit = 100;
  limit = std::min<int64_t>(limit, kMaxPage);
  auto found = a->Search(requestContext(), query, limit, offset);
  // A search that does not read (a date or size the user mistyped) is theirs to change.
  if (!found && base::Is(found.error(), statedb::ErrBadQuery)) return BadRequest(found.error());
  if (!found) return WriteErr(found.error());
  return WriteStatus(200, base::Json{{"messages", MessageViewsJSON(found->Messages)},
                                     {"total", found->Total},
                                     {"totalCapped", found->TotalCapped}});
}

// Goes through the app, which fetches and decrypts the stored object, so it can fail where Message
// succeeds. Such failures are passed to WriteErr without singling out an unknown id.
Response ReadMessage(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().UUID("Uuid", &id).Failed()) return *bad;
  auto body = a->ReadMessage(requestContext(), id);
  if (!body) return WriteErr(body.error());
  return WriteStatus(200, app::MessageBodyJSON(*body));
}

}  // namespace routes

// Turns the outcome of an open attempt into one of two replies. Either the file was opened and
// only its path is given, or it was saved instead and the reply also says what it is.
Response ServiceCore::OpenedReply(base::Result<OpenOutcome> outcome, const std::string& name) {
  if (!outcome) return WriteErr(outcome.error());
  if (outcome->Opened)
    return WriteStatus(200, base::Json{{"opened", true}, {"path", outcome->Path}});
  RememberSaved(outcome->Path);  // so that "Show in folder" finds it
  // The kind comes from the outcome and the extension from the name, and they may disagree: an ELF
  // file called photo.jpg is reported as "an executable program (ELF)" with extension "jpg".
  return WriteStatus(200, base::Json{{"opened", false},
                                     {"saved", true},
                                     {"path", outcome->Path},
                                     {"kind", outcome->Kind},
                                     {"extension", RealExtension(name)}});
}

namespace routes {

// The bytes are first written to a private temporary file, and only then is it decided whether the
// desktop gets that file or the user gets a saved copy.
Response OpenAttachment(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  int64_t index = 0;
  if (auto done = fields->Str("Uuid", &id).Int("Index", &index).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("Uuid", &id).Range("Index", index, 0, INT32_MAX).Failed()) {
    return *bad;
  }
  auto att = a->AttachmentData(requestContext(), id, index);
  if (!att) return WriteErr(att.error());
  // The file name was chosen by whoever sent the message, so it is cleaned before it becomes part
  // of a path. If nothing usable is left the index supplies a name: index 1 gives "attachment-2".
  std::string name = base::SafeFileName(att->Filename, app::DefaultAttachmentName(index));
  auto path = base::WritePrivateTemp("vl-att-" + name, att->Data);
  if (!path) return WriteErr(path.error());
  // `name` is passed separately because the temporary file carries the "vl-att-" prefix. The saved
  // copy and the reported extension must follow the attachment's own name.
  return svc.OpenedReply(
      OpenUnlessLaunchable(*path, name, att->Mime, SaveFolderFor(name), svc.opener()), name);
}

Response OpenMessageEml(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Uuid", &id).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().UUID("Uuid", &id).Failed()) return *bad;
  auto body = a->ReadMessage(requestContext(), id);
  if (!body) return WriteErr(body.error());
  // Eight random bytes give 16 hex digits, so opening a message twice yields two files, and
  // nothing from the message gets into the name. The suffix is fixed, so the opener is called
  // directly, without the check attachments go through.
  std::string name = "vlmsg-" + base::HexEncode(base::RandomBytes(8)) + ".eml";
  auto path = base::WritePrivateTemp(name, body->Raw);
  if (!path) return WriteErr(path.error());
  if (auto opened = svc.opener()(*path); !opened) return WriteErr(opened.error());
  return WriteStatus(200, base::Json{{"opened", true}, {"path", *path}});
}

// Writes the raw message into the download folder under a name that is still free; nothing is
// handed to the desktop.
Response SaveMessageEml(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id, name;
  if (auto done = fields->Str("Uuid", &id).Str("Name", &name).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("Uuid", &id).Text("Name", name, kMaxNameBytes).Failed()) return *bad;
  auto body = a->ReadMessage(requestContext(), id);
  if (!body) return WriteErr(body.error());
  std::string file = EmlFileName(name, id);
  // Only the folder is taken from DownloadPath. SaveUnique picks the final name there, so with
  // Report.EML already present the new file becomes "Report (1).EML".
  std::string dir = std::filesystem::path(DownloadPath(file)).parent_path().string();
  auto path = base::SaveUnique(dir, file, body->Raw);
  if (!path) return WriteErr(path.error());
  // The path that was really written is remembered, since it can differ from `file` by a number.
  svc.RememberSaved(*path);
  return WriteStatus(200, base::Json{{"saved", true}, {"path", *path}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
