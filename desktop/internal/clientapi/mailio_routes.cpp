// Mail in and out of the archive: importing an mbox file (Google Takeout's included), a
// Maildir tree or a folder of .eml files into the archive, exporting a folder, a search or
// a selection as an mbox file or a folder of .eml files for the user, and restoring them
// to a mailbox of a connected account.
#include <algorithm>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "base/format.h"
#include "base/userfiles.h"
#include "desktop/internal/clientapi/activemark.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"

namespace vellumark::clientapi {

namespace {

// A path on this computer (PATH_MAX).
constexpr size_t kMaxPathBytes = 4096;

// One context serves the routes below. The function-local static is built on the first call, and
// C++ guards that construction when several threads arrive at once, so the reference can be handed
// out freely.
const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The name an account's export folder gets: its display name, else its address.
std::string AccountName(ServiceCore& svc, const std::string& account) {
  auto listed = svc.cfg_.DB->ListAccounts(background());
  // A failed listing ends like an unknown account, with an empty name. The name is only cosmetic
  // for ExportMail, so the export goes on with its fallback instead of failing.
  if (!listed) return "";
  for (const auto& a : *listed) {
    if (a.UUID == account) return a.DisplayName.empty() ? a.Email : a.DisplayName;
  }
  return "";
}

// What a source is: an mbox file (the file itself, or the "mbox" file inside an exported
// ".mbox" folder), or a folder tree read message file by message file.
struct Source {
  std::string Path;
  bool Tree = false;
};

// The source at `path`, or the 400 reply naming what is wrong with it (the path itself
// is not echoed).
std::expected<Source, Response> ResolveSource(const std::string& path) {
  // The path must not be empty, because front() on an empty string is undefined behaviour.
  // ImportMail runs its Required check on the path before it calls this.
  if (path.front() != '/') return std::unexpected(BadField("Path", "must be an absolute path"));
  struct stat st {};
  // stat follows symbolic links, so a link is judged by the file or folder it points to.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(BadField("Path", "does not exist"));
  if (S_ISDIR(st.st_mode)) {
    // "/a/Inbox.mbox" holding a regular file "mbox" resolves to "/a/Inbox.mbox/mbox" with Tree
    // false, and whatever else the folder holds is not read. If "mbox" is missing or is itself a
    // folder, the outer folder is read as a tree.
    std::string inner = (std::filesystem::path(path) / "mbox").string();
    if (::stat(inner.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Source{inner, false};
    return Source{path, true};
  }
  // Devices, pipes and sockets end here, "/dev/null" for example.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(BadField("Path", "is neither a file nor a folder"));
  }
  return Source{path, false};
}

// Ids of one selection at most (what a request body holds).
constexpr size_t kMaxSelectionIds = 20000;

// The messages a request names: "Uuids", else "Query", else "FolderUuid" and
// "AccountUuid" (see app::MessageSelection); `account` is the checked "AccountUuid".
std::expected<app::MessageSelection, Response> DecodeSelection(base::FieldReader& fields) {
  // The caller must read its own fields first: Done() below closes the reader and also reports
  // errors from the caller's earlier reads, which ExportMail and RestoreToIMAP do not check
  // themselves.
  app::MessageSelection sel;
  std::optional<std::string> folder, account, query;
  fields.OptStr("FolderUuid", &folder).OptStr("AccountUuid", &account).OptStr("Query", &query);
  // A null "Uuids" counts as absent, so both leave the list empty and the selection falls to the
  // other fields.
  if (const base::Json* ids = fields.Find("Uuids"); ids != nullptr && !ids->is_null()) {
    fields.StrList("Uuids", &sel.Messages);
  }
  if (auto done = fields.Done(); !done) return std::unexpected(BadRequest(done.error()));
  sel.Folder = folder.value_or("");
  sel.Account = account.value_or("");
  sel.Query = query.value_or("");
  Check check;
  check.Text("FolderUuid", sel.Folder, kMaxFolderKeyBytes)
      .OptUUID("AccountUuid", &sel.Account)
      .Text("Query", sel.Query, kMaxQueryBytes)
      .List("Uuids", sel.Messages, kMaxSelectionIds, 36);
  // The loop goes by reference because the check takes a pointer to the id held in the selection
  // itself, not to a copy.
  for (auto& id : sel.Messages) check.UUID("Uuids", &id);
  if (auto bad = check.Failed()) return std::unexpected(*bad);
  return sel;
}

}  // namespace

namespace routes {

// Everything that can be refused is refused before the transfer starts. The import then runs
// inside this call, so the reply carries the final counts, while progress is visible meanwhile
// through transfer_ and OnSyncProgress. Without "AccountUuid" the account is left to the App, and
// the reply names the one used.
Response ImportMail(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string path;
  std::optional<std::string> account;
  if (auto done = fields->Str("Path", &path).OptStr("AccountUuid", &account).Done(); !done) {
    return BadRequest(done.error());
  }
  std::string acc = account.value_or("");
  if (auto bad =
          Check().Required("Path", path, kMaxPathBytes).OptUUID("AccountUuid", &acc).Failed()) {
    return *bad;
  }
  if (!acc.empty()) {
    if (auto bad = svc.RequireAccount(acc)) return *bad;
  }
  auto source = ResolveSource(path);
  if (!source) return source.error();

  app::ImportOptions opt;
  opt.AccountUUID = acc;
  // The position folder is optional. The error_code overload reports a failure without throwing,
  // and then PositionDir stays unset and the import runs without it.
  if (!svc.cfg_.ImportPositionDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(svc.cfg_.ImportPositionDir, ec);
    if (!ec) opt.PositionDir = svc.cfg_.ImportPositionDir;
  }
  // /status counts messages; the total is estimated from the bytes read so far.
  opt.Progress = [&svc](const app::ImportProgress& p) {
    if (p.ResumedAt > 0 && p.Messages > 0) svc.transfer_.Resumed(p.ResumedAt);
    svc.transfer_.Update(p.Bytes, p.TotalBytes, p.Messages, -1);
    // With 50 messages found in 1,000,000 of 4,000,000 bytes the estimate is 50 * 4,000,000 /
    // 1,000,000 = 200. With no bytes read the division is skipped, and once all bytes are read the
    // total equals the count. Working in double keeps the product from overflowing int64_t.
    int64_t total = p.Messages;
    if (p.Bytes > 0 && p.TotalBytes > p.Bytes) {
      total =
          static_cast<int64_t>(static_cast<double>(p.Messages) * static_cast<double>(p.TotalBytes) /
                               static_cast<double>(p.Bytes));
    }
    svc.OnSyncProgress(SyncProgress{p.AccountUUID, p.Folder, p.Messages, total});
  };
  // The mark needs a name: an unnamed temporary would be destroyed at the end of this statement
  // instead of when the route returns.
  ActiveMark active(&svc);
  svc.transfer_.Start("import");
  auto rep = source->Tree ? a->ImportTree(background(), source->Path, opt)
                          : a->ImportMbox(background(), source->Path, opt);
  // Finish comes before the error check, so a failed import does not leave the transfer shown as
  // running.
  svc.transfer_.Finish();
  if (!rep) return WriteErr(rep.error());
  base::Json reasons = base::Json::array();
  for (const auto& u : rep->Reasons) {
    reasons.push_back(base::Json{{"offset", u.Offset}, {"reason", u.Reason}});
  }
  return WriteStatus(200, base::Json{{"accountUuid", rep->AccountUUID},
                                     {"messages", rep->Messages},
                                     {"imported", rep->Imported},
                                     {"duplicates", rep->Duplicates},
                                     {"unreadable", rep->Unreadable},
                                     {"reasons", reasons},
                                     {"resumedAt", rep->ResumedAt},
                                     {"bytes", rep->Bytes},
                                     {"folders", rep->Folders}});
}

// Unlike RestoreToIMAP, this accepts an empty selection, which stands for the whole archive.
Response ExportMail(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::optional<std::string> name, format;
  fields->OptStr("Name", &name).OptStr("Format", &format);
  auto sel = DecodeSelection(*fields);
  if (!sel) return sel.error();
  std::string fmt = format.value_or("mbox");
  if (auto bad = Check()
                     .Text("Name", name.value_or(""), kMaxNameBytes)
                     .That(fmt == "mbox" || fmt == "eml", "Format", "must be \"mbox\" or \"eml\"")
                     .Failed()) {
    return *bad;
  }
  if (!sel->Account.empty()) {
    if (auto bad = svc.RequireAccount(sel->Account)) return *bad;
  }
  // An account or the whole archive is a folder of mbox files, one per folder.
  bool tree = fmt == "eml" || app::PerFolderFiles(*sel);
  // The first non-empty choice wins: "Name", the folder, "search", "selection", then the account's
  // name. A folder given together with its account is therefore named after the folder.
  std::string base = name.value_or("");
  if (base.empty()) base = sel->Folder;
  if (base.empty() && !sel->Query.empty()) base = "search";
  if (base.empty() && !sel->Messages.empty()) base = "selection";
  if (base.empty() && !sel->Account.empty()) base = AccountName(svc, sel->Account);
  base = base::SafeFileName(base, "archive");
  // The lower-case copy serves only the suffix tests, so the file keeps its own capitals and
  // "Old.MBOX" gets no second suffix. The cast matters because tolower is undefined for negative
  // char values, which UTF-8 bytes can be.
  std::string lower = base;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!tree && !lower.ends_with(".mbox")) base += ".mbox";
  // A folder of mbox files drops the suffix: "mine.mbox" becomes "mine". The name ".mbox" alone is
  // exactly 5 bytes and stays, since cutting it would leave nothing.
  if (tree && fmt == "mbox" && lower.ends_with(".mbox") && base.size() > 5) {
    base.resize(base.size() - 5);
  }
  // Only the directory is taken from DownloadPath. ExportSelection gets directory and name apart
  // and may settle on another name, so the code below uses done->Path and not this one.
  std::string dir = std::filesystem::path(DownloadPath(base)).parent_path().string();
  ActiveMark active(&svc);
  svc.transfer_.Start("export");
  auto done = a->ExportSelection(
      background(), *sel, dir, base, tree, [&svc, &sel](int64_t n, int64_t total) {
        svc.transfer_.Update(0, 0, n, total);
        svc.OnSyncProgress(SyncProgress{sel->Account, sel->Folder, n, total});
      });
  svc.transfer_.Finish();
  if (!done) return WriteErr(done.error());
  svc.RememberSaved(done->Path);
  return WriteStatus(200,
                     base::Json{{"saved", true}, {"path", done->Path}, {"count", done->Count}});
}

Response RestoreToIMAP(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string target;
  std::optional<std::string> mailbox;
  fields->Str("TargetAccountUuid", &target).OptStr("Mailbox", &mailbox);
  auto sel = DecodeSelection(*fields);
  if (!sel) return sel.error();
  // An empty selection is refused here, so that a request lacking its fields does not restore the
  // whole archive to a mailbox.
  if (auto bad = Check()
                     .UUID("TargetAccountUuid", &target)
                     .Text("Mailbox", mailbox.value_or(""), kMaxFolderKeyBytes)
                     .That(!sel->Messages.empty() || !sel->Query.empty() || !sel->Folder.empty() ||
                               !sel->Account.empty(),
                           "Uuids", "or a query, a folder or an account is required")
                     .Failed()) {
    return *bad;
  }
  {
    // The list is read directly because the Connected flag is needed too: an account made by an
    // import exists but has no server to append to.
    auto listed = svc.cfg_.DB->ListAccounts(background());
    if (!listed) return WriteErr(listed.error());
    auto it = std::find_if(listed->begin(), listed->end(),
                           [&](const auto& acc) { return acc.UUID == target; });
    if (it == listed->end()) return BadField("TargetAccountUuid", "names no account");
    if (!it->Connected) return BadField("TargetAccountUuid", "is not a connected mail account");
  }
  if (!sel->Account.empty()) {
    if (auto bad = svc.RequireAccount(sel->Account)) return *bad;
  }
  app::RestoreOptions opt;
  opt.TargetAccount = target;
  opt.Mailbox = mailbox.value_or("");
  opt.Progress = [&svc, &target](const app::RestoreProgress& p) {
    svc.transfer_.Update(p.Bytes, p.TotalBytes, p.Done, p.Total);
    svc.OnSyncProgress(SyncProgress{target, p.Mailbox, p.Done, p.Total});
  };
  ActiveMark active(&svc);
  svc.transfer_.Start("restore");
  auto rep = a->RestoreToIMAP(background(), *sel, opt);
  svc.transfer_.Finish();
  if (!rep) return WriteErr(rep.error());
  base::Json reasons = base::Json::array();
  for (const auto& s : rep->Reasons) {
    reasons.push_back(
        base::Json{{"messageUuid", s.MessageUUID}, {"mailbox", s.Mailbox}, {"reason", s.Reason}});
  }
  // Messages that could not be appended do not fail the request. The reply is still 200, with them
  // counted in "failed" and explained in "reasons"; those already in the mailbox count as
  // "present".
  return WriteStatus(200, base::Json{{"messages", rep->Messages},
                                     {"appended", rep->Appended},
                                     {"present", rep->Present},
                                     {"failed", rep->Failed},
                                     {"reasons", reasons},
                                     {"mailboxes", rep->Mailboxes}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
