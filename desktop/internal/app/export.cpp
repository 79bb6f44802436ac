// Mail out of the archive into files: the messages a selection takes, and exporting them
// as an mbox file or as a folder tree of .eml files.
#include "desktop/internal/app/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <span>

#include <sys/stat.h>

#include "base/format.h"
#include "base/userfiles.h"
#include "desktop/internal/app/export_files.h"
#include "desktop/internal/mailio/mbox.h"

namespace vellumark::app {

namespace {

// Both paging loops take a page shorter than this as the last one, so the limit passed to the
// store and the value tested must stay the same constant.
constexpr int64_t kExportPage = 500;
// Characters of the subject kept in an .eml file's name.
constexpr size_t kNameSubjectChars = 60;

// The address inside a sender text ("Name <a@b>" or "a@b"), for the separator line.
std::string EnvelopeSender(std::string_view sender) {
  // The last bracket pair wins, so "Foo <x> <a@b>" gives a@b. Without a well-ordered pair the
  // whole text is tested below.
  size_t lt = sender.rfind('<');
  size_t gt = sender.rfind('>');
  std::string_view a = sender;
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    a = sender.substr(lt + 1, gt - lt - 1);
  }
  // The separator line needs a single word with an "@" in it. A sender such as "Support Team" or
  // an empty one gets the fixed name instead.
  if (a.empty() || a.find(' ') != std::string_view::npos || a.find('@') == std::string_view::npos) {
    return "MAILER-DAEMON";
  }
  return std::string(a);
}

// The name parts of an archive folder's name ("Work/2024"), those that give no file name
// left out.
std::vector<std::string_view> FolderParts(std::string_view name) {
  // The views point into `name`, so the caller must keep that string alive and unchanged while it
  // uses the parts.
  std::vector<std::string_view> out;
  size_t start = 0;
  // `<=` lets a name that ends in "/" run once more with an empty part, which the check below
  // drops: "Work//2024/" gives Work and 2024.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty fallback makes a part with no usable name come back empty, so it is skipped rather
    // than becoming a folder called "folder".
    if (!ExportName(part, "").empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The folder below `base` for `parts`, made when missing.
base::Result<ExportTree::Dir*> PathOf(ExportTree& tree, ExportTree::Dir& base,
                                      std::span<const std::string_view> parts) {
  ExportTree::Dir* d = &base;
  // Each part is key and name at once, so "Work/2024" and "Work/2025" share one Work folder. With
  // no parts the result is `base` itself.
  for (std::string_view p : parts) d = VL_TRY(tree.Child(*d, p, p));
  return d;
}

// "0001 Subject.eml": the number keeps the order and tells messages with one subject apart.
std::string EmlName(int64_t n, std::string_view subject) {
  // Separators become "_" because NewFile cleans the name again and would keep only what follows a
  // "/": "0001 a/b.eml" would lose its number.
  std::string s = base::CleanName(subject);
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (s.size() > kNameSubjectChars) {
    // The limit counts bytes, and the cut moves back over UTF-8 continuation bytes so that no
    // character is split. With a two-byte letter at bytes 59 and 60, the cut goes from 60 to 59
    // and the letter is dropped whole.
    size_t cut = kNameSubjectChars;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  char num[24];
  // Four digits are a minimum, so message 12345 keeps all of its digits. The buffer holds the
  // longest int64_t with its sign and terminator.
  std::snprintf(num, sizeof num, "%04lld", static_cast<long long>(n));
  std::string out = num;
  if (!s.empty()) out += " " + s;
  return out + ".eml";
}

}  // namespace

// Account is read only when Messages, Query and Folder are all empty, or to narrow Folder; with
// ids or a search it has no effect.
base::Result<std::vector<statedb::MessageView>> Exporter::SelectMessages(
    const base::Context& ctx, const MessageSelection& sel) {
  std::vector<statedb::MessageView> all;
  if (!sel.Messages.empty()) {
    std::set<std::string, std::less<>> seen;
    for (const auto& id : sel.Messages) {
      // An id given twice is taken once, so it cannot be exported twice.
      if (!seen.insert(id).second) continue;
      auto m = cfg_.Store->GetMessage(ctx, id);
      // A message that is gone is skipped without an error; any other read error ends the
      // selection.
      if (!m && base::Is(m.error(), statedb::ErrNotFound)) continue;
      if (!m) return base::Fail(base::Errorf("app: read message: %w", m.error()));
      all.push_back(std::move(*m));
      if (static_cast<int64_t>(all.size()) >= kMaxSelected) break;
    }
  } else if (!sel.Query.empty()) {
    // The cap bounds the offset: 1,000,000 in steps of 500 is at most 2000 pages.
    for (int64_t offset = 0; offset < kMaxSelected; offset += kExportPage) {
      auto page = VL_TRYF(reader_->Search(ctx, sel.Query, kExportPage, offset), "app: search: %w");
      // The total saves a query: with 1000 matches the page at offset 500 is already the last, as
      // 500 + 500 reaches the total.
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
      // The list reports no total, so only a short page ends the loop; a folder of exactly 1000
      // messages takes a third, empty page. The cap on searches is not applied here.
      for (int64_t offset = 0;; offset += kExportPage) {
        auto page = VL_TRYF(cfg_.Store->ListMessages(ctx, f, kExportPage, offset, a),
                            "app: list messages: %w");
        bool last = static_cast<int64_t>(page.size()) < kExportPage;
        for (auto& m : page) all.push_back(std::move(m));
        if (last) break;
      }
    }
  }
  // Messages arrive folder by folder or in the order of the ids, so one sort puts them in date
  // order. Equal dates keep the order in which they were collected, and exportTree relies on this
  // order within its groups.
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
  // Only metadata is gathered here, and before anything is created, so a failed selection leaves
  // no file behind.
  std::vector<statedb::MessageView> all = VL_TRY(SelectMessages(ctx, sel));
  if (eml_tree || PerFolderFiles(sel)) {
    // An empty Account may also come with a search or a list of ids, but exportTree uses the flag
    // only for mbox trees, which get here only through PerFolderFiles.
    return exportTree(ctx, all, sel.Account.empty(), dir, name, eml_tree, progress);
  }
  const auto total = static_cast<int64_t>(all.size());
  int64_t done = 0;
  auto file = VL_TRYF(base::CreateUnique(dir, name), "app: export: %w");
  // The path is copied before the file moves into the writer, since the result needs it.
  std::string path = file.path();
  mailio::MboxWriter writer(std::move(file));
  // The writer removes its file unless it was closed.
  for (const auto& m : all) {
    VL_TRY(ctx.Err());
    VL_TRY(addToMbox(ctx, writer, m));
    ++done;
    if (progress) progress(done, total);
  }
  VL_TRYF(writer.Close(), "app: export: %w");
  return ExportResult{path, done};
}

base::Status Exporter::addToMbox(const base::Context& ctx, mailio::MboxWriter& writer,
                                 const statedb::MessageView& m) {
  auto raw = reader_->RawMessage(ctx, m.UUID);
  if (!raw) return base::Fail(base::Errorf("app: export message %s: %w", m.UUID, raw.error()));
  // A negative date is raised to 0, the epoch, for the separator line.
  auto st = writer.Add(
      *raw, mailio::EnvelopeFor(EnvelopeSender(m.Sender), std::max<int64_t>(m.SentAt, 0)));
  // The message text is wiped before the status is checked, so it is cleared on the failure path
  // too.
  base::Wipe(*raw);
  if (!st) return base::Fail(base::Errorf("app: export: %w", st.error()));
  return base::Ok();
}

base::Result<ExportResult> Exporter::exportTree(
    const base::Context& ctx, const std::vector<statedb::MessageView>& all, bool whole_archive,
    const std::string& dir, std::string_view name, bool eml_tree,
    const std::function<void(int64_t, int64_t)>& progress) {
  const auto total = static_cast<int64_t>(all.size());
  auto folders = VL_TRYF(cfg_.Store->AllMailFolders(ctx), "app: list folders: %w");
  std::map<std::string, std::string, std::less<>> names;  // folder key -> name
  for (const auto& f : folders) names.emplace(f.UUID, f.Name);
  auto folder_name = [&](const statedb::MessageView& m) -> std::string_view {
    auto n = names.find(m.FolderUUID);
    // A folder missing from the list goes by its key, so its messages are still exported.
    return n != names.end() ? std::string_view(n->second) : std::string_view(m.FolderUUID);
  };
  // The messages by account and folder, each folder's oldest first.
  std::map<std::pair<std::string, std::string>, std::vector<const statedb::MessageView*>> groups;
  for (const auto& m : all) {
    // Grouping goes by name, not key, so two folders of one account with the same name end up
    // together. The pointers refer into `all`, which must not change while the groups are in use.
    groups[{m.AccountUUID, std::string(folder_name(m))}].push_back(&m);
  }

  // From here until Keep, every early return destroys the tree and with it all that was written.
  auto tree = VL_TRYF(ExportTree::Create(dir, name), "app: export: %w");
  // Mail of several accounts gets a folder per account above its folders, and so does
  // every account of an mbox export of the whole archive.
  std::map<std::string, ExportTree::Dir*, std::less<>> bases;  // account -> its folder
  bool per_account = whole_archive && !eml_tree;
  // Every account that has messages starts at the root, and the block below moves it into its own
  // folder where needed. An .eml export with mail of just one account therefore has no account
  // level.
  for (const auto& [key, _] : groups) bases.emplace(key.first, &tree->Root());
  if (bases.size() > 1 || per_account) {
    auto accounts = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
    for (const auto& a : accounts) {
      auto it = bases.find(a.UUID);
      if (it == bases.end()) continue;
      // The account's key identifies the folder, so two accounts with the same display name get
      // "name" and "name (1)".
      it->second = VL_TRYF(
          tree->Child(tree->Root(), a.UUID, a.DisplayName.empty() ? a.Email : a.DisplayName),
          "app: export: %w");
    }
  }

  int64_t done = 0;
  auto step = [&] {
    ++done;
    if (progress) progress(done, total);
  };
  for (const auto& [key, messages] : groups) {
    ExportTree::Dir* base_dir = bases[key.first];
    // The parts are views into the group's key, which stays in place while the map is left
    // unchanged.
    std::vector<std::string_view> parts = FolderParts(key.second);
    if (eml_tree) {
      ExportTree::Dir* d = VL_TRYF(PathOf(*tree, *base_dir, parts), "app: export: %w");
      for (const auto* m : messages) {
        VL_TRY(ctx.Err());
        auto raw = reader_->RawMessage(ctx, m->UUID);
        if (!raw) {
          return base::Fail(base::Errorf("app: export message %s: %w", m->UUID, raw.error()));
        }
        // The number runs through the whole export: after a folder of three messages the next
        // folder starts at 0004.
        auto file = VL_TRYF(tree->NewFile(*d, EmlName(done + 1, m->Subject)), "app: export: %w");
        auto st = file.Write(*raw);
        base::Wipe(*raw);
        if (st) st = file.Commit();
        if (!st) return base::Fail(base::Errorf("app: export: %w", st.error()));
        step();
      }
      continue;
    }
    // "Work/2024" is the file 2024.mbox in the folder Work.
    std::string leaf = parts.empty() ? std::string("mail") : std::string(parts.back());
    if (!parts.empty()) parts.pop_back();
    ExportTree::Dir* d = VL_TRYF(PathOf(*tree, *base_dir, parts), "app: export: %w");
    auto file = VL_TRYF(tree->NewFile(*d, leaf + ".mbox"), "app: export: %w");
    mailio::MboxWriter writer(std::move(file));
    for (const auto* m : messages) {
      VL_TRY(ctx.Err());
      VL_TRY(addToMbox(ctx, writer, *m));
      step();
    }
    // Each file is closed before the next group opens its own, so a failing close ends the export
    // while the tree can still be removed.
    VL_TRYF(writer.Close(), "app: export: %w");
  }
  // This comes after the last commit or close, because from here on the destructor removes
  // nothing.
  tree->Keep();
  return ExportResult{tree->Root().Path(), done};
}

}  // namespace vellumark::app
