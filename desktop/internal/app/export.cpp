// Mail out of the archive into files: the messages a selection takes, and exporting them
// as an mbox file or as a folder tree of .eml files.
#include "desktop/internal/app/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <sys/stat.h>

#include "base/format.h"
#include "base/userfiles.h"
#include "desktop/internal/mailio/mbox.h"

namespace vellumark::app {

namespace {

constexpr int64_t kExportPage = 500;
// Characters of the subject kept in an .eml file's name.
constexpr size_t kNameSubjectChars = 60;

// The address inside a sender text ("Name <a@b>" or "a@b"), for the separator line.
std::string EnvelopeSender(std::string_view sender) {
  size_t lt = sender.rfind('<');
  size_t gt = sender.rfind('>');
  std::string_view a = sender;
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    a = sender.substr(lt + 1, gt - lt - 1);
  }
  if (a.empty() || a.find(' ') != std::string_view::npos || a.find('@') == std::string_view::npos) {
    return "MAILER-DAEMON";
  }
  return std::string(a);
}

// A new folder `name` (or the next free numbered name) in `dir`, 0700.
base::Result<std::string> MakeUniqueDir(const std::string& dir, std::string_view name) {
  std::string base = base::SafeFileName(name, "mail");
  for (int n = 0; n < 10000; ++n) {
    std::string path =
        (std::filesystem::path(dir) / (n == 0 ? base : base::NumberedFileName(base, n))).string();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) {
      return base::Fail(base::Errorf("create folder: %s", std::strerror(errno)));
    }
  }
  return base::Fail(base::Error::New("create folder: every numbered name is taken"));
}

// The path of folders below `root` for a folder's name ("A/B" or "A / B"), each part
// made safe as a file name; made when missing.
base::Result<std::string> FolderDir(const std::string& root, std::string_view name) {
  std::filesystem::path p(root);
  size_t start = 0;
  bool any = false;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string safe = base::SafeFileName(part, "");
    if (!safe.empty()) {
      p /= safe;
      any = true;
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(base::Errorf("create folder: %s", std::strerror(errno)));
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any) return root;
  return p.string();
}

// "0001 Subject.eml": the number keeps the order and tells messages with one subject apart.
std::string EmlName(int64_t n, std::string_view subject) {
  std::string s = base::CleanName(subject);
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (s.size() > kNameSubjectChars) {
    size_t cut = kNameSubjectChars;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  char num[24];
  std::snprintf(num, sizeof num, "%04lld", static_cast<long long>(n));
  std::string out = num;
  if (!s.empty()) out += " " + s;
  return out + ".eml";
}

}  // namespace

base::Result<std::vector<statedb::MessageView>> Exporter::SelectMessages(
    const base::Context& ctx, const MessageSelection& sel) {
  std::vector<statedb::MessageView> all;
  if (!sel.Messages.empty()) {
    std::set<std::string, std::less<>> seen;
    for (const auto& id : sel.Messages) {
      if (!seen.insert(id).second) continue;
      auto m = cfg_.Store->GetMessage(ctx, id);
      if (!m && base::Is(m.error(), statedb::ErrNotFound)) continue;
      if (!m) return base::Fail(base::Errorf("app: read message: %w", m.error()));
      all.push_back(std::move(*m));
      if (static_cast<int64_t>(all.size()) >= kMaxSelected) break;
    }
  } else if (!sel.Query.empty()) {
    for (int64_t offset = 0; offset < kMaxSelected; offset += kExportPage) {
      auto page = VL_TRYF(reader_->Search(ctx, sel.Query, kExportPage, offset), "app: search: %w");
      bool last = static_cast<int64_t>(page.Messages.size()) < kExportPage ||
                  offset + kExportPage >= page.Total;
      for (auto& m : page.Messages) all.push_back(std::move(m));
      if (last) break;
    }
  } else {
    // The list first (metadata only), folder by folder.
    std::vector<std::pair<std::string, std::string>> lists;  // folder, account
    if (!sel.Folder.empty()) {
      lists.emplace_back(sel.Folder, sel.Account);
    } else {
      std::vector<std::string> accounts;
      if (!sel.Account.empty()) {
        accounts.emplace_back(sel.Account);
      } else {
        auto listed = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
        for (const auto& a : listed) accounts.push_back(a.UUID);
      }
      for (const auto& a : accounts) {
        auto folders = VL_TRYF(cfg_.Store->ListMailFolders(ctx, a), "app: list folders: %w");
        for (const auto& f : folders) lists.emplace_back(f.UUID, a);
      }
    }
    for (const auto& [f, a] : lists) {
      for (int64_t offset = 0;; offset += kExportPage) {
        auto page = VL_TRYF(cfg_.Store->ListMessages(ctx, f, kExportPage, offset, a),
                            "app: list messages: %w");
        bool last = static_cast<int64_t>(page.size()) < kExportPage;
        for (auto& m : page) all.push_back(std::move(m));
        if (last) break;
      }
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.SentAt < b.SentAt; });
  return all;
}

base::Result<ExportResult> Exporter::ExportMbox(
    const base::Context& ctx, std::string_view folder, std::string_view account,
    const std::string& dir, std::string_view name,
    const std::function<void(int64_t, int64_t)>& progress) {
  MessageSelection sel;
  sel.Folder = std::string(folder);
  sel.Account = std::string(account);
  return ExportSelection(ctx, sel, dir, name, false, progress);
}

base::Result<ExportResult> Exporter::ExportSelection(
    const base::Context& ctx, const MessageSelection& sel, const std::string& dir,
    std::string_view name, bool eml_tree, const std::function<void(int64_t, int64_t)>& progress) {
  std::vector<statedb::MessageView> all = VL_TRY(SelectMessages(ctx, sel));
  const auto total = static_cast<int64_t>(all.size());
  int64_t done = 0;
  if (eml_tree) {
    auto folders = VL_TRYF(cfg_.Store->AllMailFolders(ctx), "app: list folders: %w");
    std::map<std::string, std::string, std::less<>> names;
    for (const auto& f : folders) names.emplace(f.UUID, f.Name);
    // Mail of several accounts gets a folder per account above its folders.
    std::map<std::string, std::string> account_dirs;
    for (const auto& m : all) account_dirs.emplace(m.AccountUUID, "");
    if (account_dirs.size() > 1) {
      auto accounts = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
      std::set<std::string> taken;
      for (const auto& a : accounts) {
        auto it = account_dirs.find(a.UUID);
        if (it == account_dirs.end()) continue;
        std::string n =
            base::SafeFileName(a.DisplayName.empty() ? a.Email : a.DisplayName, "account");
        std::string unique = n;
        for (int k = 1; !taken.insert(unique).second; ++k) unique = base::NumberedFileName(n, k);
        it->second = unique + "/";
      }
    }
    std::string root = VL_TRYF(MakeUniqueDir(dir, name), "app: export: %w");
    std::map<std::pair<std::string, std::string>, std::string>
        dirs;  // (account, folder) -> folder on disk
    for (const auto& m : all) {
      VL_TRY(ctx.Err());
      auto key = std::make_pair(m.AccountUUID, m.FolderUUID);
      auto d = dirs.find(key);
      if (d == dirs.end()) {
        auto n = names.find(m.FolderUUID);
        std::string folder = n != names.end() ? n->second : m.FolderUUID;
        std::string path =
            VL_TRYF(FolderDir(root, account_dirs[m.AccountUUID] + folder), "app: export: %w");
        d = dirs.emplace(key, std::move(path)).first;
      }
      auto raw = reader_->RawMessage(ctx, m.UUID);
      if (!raw) return base::Fail(base::Errorf("app: export message %s: %w", m.UUID, raw.error()));
      auto saved = base::SaveUnique(d->second, EmlName(done + 1, m.Subject), *raw);
      base::Wipe(*raw);
      if (!saved) return base::Fail(base::Errorf("app: export: %w", saved.error()));
      ++done;
      if (progress) progress(done, total);
    }
    return ExportResult{root, done};
  }
  auto file = VL_TRYF(base::CreateUnique(dir, name), "app: export: %w");
  std::string path = file.path();
  mailio::MboxWriter writer(std::move(file));
  // The writer removes its file unless it was closed.
  for (const auto& m : all) {
    VL_TRY(ctx.Err());
    auto raw = reader_->RawMessage(ctx, m.UUID);
    if (!raw) return base::Fail(base::Errorf("app: export message %s: %w", m.UUID, raw.error()));
    auto st = writer.Add(
        *raw, mailio::EnvelopeFor(EnvelopeSender(m.Sender), std::max<int64_t>(m.SentAt, 0)));
    base::Wipe(*raw);
    if (!st) return base::Fail(base::Errorf("app: export: %w", st.error()));
    ++done;
    if (progress) progress(done, total);
  }
  VL_TRYF(writer.Close(), "app: export: %w");
  return ExportResult{path, done};
}

}  // namespace vellumark::app
