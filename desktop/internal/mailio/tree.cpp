/*
 * Lists message files by walking a folder recursively. ListMailTree checks the root and hands it
 * to AddTree, which passes a Maildir to AddMaildir and otherwise takes the .eml files first and
 * then the subfolders. Results are appended to one shared vector, so the order of visits is the
 * order of the list. The other functions turn Maildir flags into mbox status fields and look for
 * such fields in a header.
 */
#include "desktop/internal/mailio/tree.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace vellumark::mailio {

namespace {

namespace fs = std::filesystem;

// Both folders are required, while tmp/ is not asked for. The error_code form gives false for a
// missing path instead of throwing.
bool IsMaildir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p / "cur", ec) && fs::is_directory(p / "new", ec);
}

bool Hidden(const fs::path& p) { return p.filename().string().starts_with("."); }

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// Regular files of a folder (no links, no hidden files), sorted by name.
base::Result<std::vector<fs::directory_entry>> Files(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::Errorf("mailio: list %q: %s", dir.string(), ec.message()));
  for (const auto& e : it) {
    // Links are tested first because is_regular_file follows them and would accept a link to a
    // file.
    if (Hidden(e.path()) || e.is_symlink(ec)) continue;
    if (e.is_regular_file(ec)) out.push_back(e);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

base::Result<std::vector<fs::path>> Dirs(const fs::path& dir, bool hidden) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::Errorf("mailio: list %q: %s", dir.string(), ec.message()));
  for (const auto& e : it) {
    // The flag picks dot folders for Maildir++ subfolders or the others for the plain walk.
    // Skipping links also keeps a link to a parent folder from sending AddTree over the same files
    // again.
    if (Hidden(e.path()) != hidden || e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status AddMaildirFolder(const fs::path& dir, const std::string& folder,
                              std::vector<TreeMessage>* out) {
  // Both folders are gathered here before sorting by file name, not by path. By path, 1500.c in
  // new/ would follow 2000.b in cur/, though it was delivered earlier.
  std::vector<TreeMessage> here;
  for (const char* sub : {"cur", "new"}) {
    auto files = VL_TRY(Files(dir / sub));
    for (const auto& f : files) {
      std::error_code ec;
      auto size = f.file_size(ec);
      // A size that can't be read becomes 0, and the message stays in the list.
      here.push_back({f.path().string(), folder, MaildirFlags(f.path().filename().string()),
                      ec ? 0 : static_cast<int64_t>(size), true});
    }
  }
  // Delivery order: Maildir names begin with the delivery time.
  std::sort(here.begin(), here.end(), [](const auto& a, const auto& b) {
    return fs::path(a.Path).filename() < fs::path(b.Path).filename();
  });
  for (auto& m : here) out->push_back(std::move(m));
  return base::Ok();
}

base::Status AddMaildir(const fs::path& dir, const std::string& base,
                        std::vector<TreeMessage>* out) {
  VL_TRY(AddMaildirFolder(dir, base.empty() ? "INBOX" : base, out));
  auto subs = VL_TRY(Dirs(dir, true));
  for (const auto& s : subs) {
    std::string name = s.filename().string().substr(1);
    if (name.empty() || !IsMaildir(s)) continue;
    std::replace(name.begin(), name.end(), '.', '/');
    // Joined to base, not to "INBOX": .Work.Old becomes Work/Old in a root Maildir, and
    // box/Work/Old in one found at box.
    VL_TRY(AddMaildirFolder(s, Join(base, name), out));
  }
  return base::Ok();
}

bool EmlName(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".eml";
}

base::Status AddTree(const fs::path& dir, const std::string& folder,
                     std::vector<TreeMessage>* out) {
  // This must come before the plain walk, which would treat cur and new as ordinary folders.
  if (IsMaildir(dir)) return AddMaildir(dir, folder, out);
  auto files = VL_TRY(Files(dir));
  for (const auto& f : files) {
    if (!EmlName(f.path())) continue;
    std::error_code ec;
    auto size = f.file_size(ec);
    out->push_back({f.path().string(), folder, "", ec ? 0 : static_cast<int64_t>(size)});
  }
  auto subs = VL_TRY(Dirs(dir, false));
  for (const auto& s : subs) VL_TRY(AddTree(s, Join(folder, s.filename().string()), out));
  return base::Ok();
}

}  // namespace

std::string MaildirFlags(const std::string& file_name) {
  // The last ":2," counts. From "1.host:2,SS,a" the loop drops the second S and the comma, giving
  // "Sa"; letter case matters, and capitals sort first.
  size_t at = file_name.rfind(":2,");
  if (at == std::string::npos) return "";
  std::string flags;
  for (char c : file_name.substr(at + 3)) {
    if (std::isalpha(static_cast<unsigned char>(c)) && flags.find(c) == std::string::npos) {
      flags.push_back(c);
    }
  }
  std::sort(flags.begin(), flags.end());
  return flags;
}

std::string MboxStatusFields(std::string_view flags, std::string_view line_end) {
  auto has = [&](char c) { return flags.find(c) != std::string_view::npos; };
  std::string out = has('S') ? "Status: RO" : "Status: O";
  out += line_end;
  // The order of the checks fixes the order of the letters, so "FRS" gives "AF". With no letter
  // gathered, as for "S", the X-Status field is left out.
  std::string x;
  if (has('R')) x += 'A';
  if (has('F')) x += 'F';
  if (has('D')) x += 'T';
  if (has('T')) x += 'D';
  if (!x.empty()) out += "X-Status: " + x + std::string(line_end);
  return out;
}

bool HasStatusFields(std::string_view raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    std::string_view line =
        raw.substr(pos, nl == std::string_view::npos ? raw.size() - pos : nl - pos);
    // Without this, an empty CRLF line would still hold one character and the search would run on
    // into the body.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return false;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Trailing spaces and letter case are ignored, so "status : R" matches. A leading space
      // stays, so a folded line such as " status: x" does not.
      std::string name(line.substr(0, colon));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "status" || name == "x-status") return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

base::Result<std::vector<TreeMessage>> ListMailTree(const std::string& root) {
  std::error_code ec;
  // This check follows links, so the root itself may be one, although links below it are skipped.
  if (!fs::is_directory(root, ec)) {
    return base::Fail(base::Errorf("mailio: %q is not a folder", root));
  }
  std::vector<TreeMessage> out;
  VL_TRY(AddTree(root, "", &out));
  return out;
}

}  // namespace vellumark::mailio
