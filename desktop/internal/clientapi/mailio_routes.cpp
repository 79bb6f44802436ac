// Mail in and out of local files: importing an mbox file (Google Takeout's included), a
// Maildir tree or a folder of .eml files into the archive, and exporting a folder as an mbox file
// for the user.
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

const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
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
  if (path.front() != '/') return std::unexpected(badField("Path", "must be an absolute path"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(badField("Path", "does not exist"));
  if (S_ISDIR(st.st_mode)) {
    std::string inner = (std::filesystem::path(path) / "mbox").string();
    if (::stat(inner.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Source{inner, false};
    return Source{path, true};
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(badField("Path", "is neither a file nor a folder"));
  }
  return Source{path, false};
}

}  // namespace

namespace routes {

Response ImportMail(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string path;
  std::optional<std::string> account;
  if (auto done = fields->Str("Path", &path).OptStr("AccountUuid", &account).Done(); !done) {
    return badRequest(done.error());
  }
  std::string acc = account.value_or("");
  if (auto bad =
          Check().Required("Path", path, kMaxPathBytes).OptUUID("AccountUuid", &acc).Failed()) {
    return *bad;
  }
  if (!acc.empty()) {
    if (auto bad = svc.requireAccount(acc)) return *bad;
  }
  auto source = ResolveSource(path);
  if (!source) return source.error();

  app::ImportOptions opt;
  opt.AccountUUID = acc;
  if (!svc.cfg_.ImportPositionDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(svc.cfg_.ImportPositionDir, ec);
    if (!ec) opt.PositionDir = svc.cfg_.ImportPositionDir;
  }
  // /status counts messages; the total is estimated from the bytes read so far.
  opt.Progress = [&svc](const app::ImportProgress& p) {
    int64_t total = p.Messages;
    if (p.Bytes > 0 && p.TotalBytes > p.Bytes) {
      total =
          static_cast<int64_t>(static_cast<double>(p.Messages) * static_cast<double>(p.TotalBytes) /
                               static_cast<double>(p.Bytes));
    }
    svc.onSyncProgress(SyncProgress{p.AccountUUID, p.Folder, p.Messages, total});
  };
  ActiveMark active(&svc);
  auto rep = source->Tree ? a->ImportTree(background(), source->Path, opt)
                          : a->ImportMbox(background(), source->Path, opt);
  if (!rep) return writeErr(rep.error());
  base::Json reasons = base::Json::array();
  for (const auto& u : rep->Reasons) {
    reasons.push_back(base::Json{{"offset", u.Offset}, {"reason", u.Reason}});
  }
  return writeStatus(200, base::Json{{"accountUuid", rep->AccountUUID},
                                     {"messages", rep->Messages},
                                     {"imported", rep->Imported},
                                     {"duplicates", rep->Duplicates},
                                     {"unreadable", rep->Unreadable},
                                     {"reasons", reasons},
                                     {"resumedAt", rep->ResumedAt},
                                     {"bytes", rep->Bytes},
                                     {"folders", rep->Folders}});
}

Response ExportMail(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::optional<std::string> folder, account, name;
  if (auto done = fields->OptStr("FolderUuid", &folder)
                      .OptStr("AccountUuid", &account)
                      .OptStr("Name", &name)
                      .Done();
      !done) {
    return badRequest(done.error());
  }
  std::string acc = account.value_or("");
  if (auto bad = Check()
                     .Text("FolderUuid", folder.value_or(""), kMaxFolderKeyBytes)
                     .OptUUID("AccountUuid", &acc)
                     .Text("Name", name.value_or(""), kMaxNameBytes)
                     .Failed()) {
    return *bad;
  }
  if (!acc.empty()) {
    if (auto bad = svc.requireAccount(acc)) return *bad;
  }
  account = acc;
  std::string base = name.value_or("");
  if (base.empty()) base = folder.value_or("");
  base = base::SafeFileName(base, "archive");
  std::string lower = base;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.ends_with(".mbox")) base += ".mbox";
  std::string dir = std::filesystem::path(downloadPath(base)).parent_path().string();
  ActiveMark active(&svc);
  auto done = a->ExportMbox(
      background(), folder.value_or(""), account.value_or(""), dir, base,
      [&svc, &account, &folder](int64_t n, int64_t total) {
        svc.onSyncProgress(SyncProgress{account.value_or(""), folder.value_or(""), n, total});
      });
  if (!done) return writeErr(done.error());
  svc.rememberSaved(done->Path);
  return writeStatus(200,
                     base::Json{{"saved", true}, {"path", done->Path}, {"count", done->Count}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
