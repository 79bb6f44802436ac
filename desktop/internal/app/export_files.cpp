// The folder tree an export writes, and its removal when the export fails.
#include "desktop/internal/app/export_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace vellumark::app {

namespace {

// Numbered names tried before giving up.
constexpr int kMaxNumbered = 10000;

// The cast matters because tolower is undefined for negative char values. Folding goes byte by
// byte, so it may miss a pair of multi-byte letters; if the file system merges such names,
// creation reports EEXIST and the next number is tried.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

std::string ExportName(std::string_view name, std::string_view fallback) {
  // A backslash would make SafeFileName keep only what follows it.
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '_');
  std::string out = base::SafeFileName(s, fallback);
  // Only the first dot is replaced: ".hidden" becomes "_hidden". The fallback goes through the
  // same step.
  if (!out.empty() && out.front() == '.') out.front() = '_';
  return out;
}

ExportTree::ExportTree(std::string root) : root_(new Dir(std::move(root))) {
  // The root is recorded first and so is removed last, after everything below it.
  made_.emplace_back(root_->path_, true);
}

ExportTree::~ExportTree() {
  if (!kept_) Discard();
}

base::Result<std::unique_ptr<ExportTree>> ExportTree::Create(const std::string& dir,
                                                             std::string_view name) {
  std::string base = ExportName(name, "mail");
  for (int n = 0; n < kMaxNumbered; ++n) {
    std::string path = Join(dir, n == 0 ? base : base + " (" + std::to_string(n) + ")");
    // mkdir is itself the test for a free name, which leaves no gap between checking and creating.
    // If "mail" exists, "mail (1)" is tried next.
    if (::mkdir(path.c_str(), 0700) == 0) {
      return std::unique_ptr<ExportTree>(new ExportTree(std::move(path)));
    }
    // Other errors, such as a missing parent, would not go away with another number, so they end
    // the search.
    if (errno != EEXIST) {
      return base::Fail(base::Errorf("create folder: %s", std::strerror(errno)));
    }
  }
  return base::Fail(base::Error::New("create folder: every numbered name is taken"));
}

std::string ExportTree::claim(Dir& dir, std::string_view name, bool is_file) {
  std::string safe = ExportName(name, is_file ? "mail" : "folder");
  for (int n = 0;; ++n) {
    std::string candidate = n == 0    ? safe
                            : is_file ? base::NumberedFileName(safe, n)
                                      : safe + " (" + std::to_string(n) + ")";
    // Files and folders share one set of taken names. With "Work" in use, "work" folds to the same
    // entry and becomes "work (1)". A claimed name stays taken even if creating it fails, which is
    // how a caller's retry reaches the next number. At the limit the candidate is returned even
    // when taken, and exclusive creation has to reject it.
    if (dir.taken_.insert(Folded(candidate)).second || n >= kMaxNumbered) return candidate;
  }
}

base::Result<ExportTree::Dir*> ExportTree::Child(Dir& parent, std::string_view key,
                                                 std::string_view name) {
  // The key decides, not the name: a known key returns its folder even when `name` differs.
  auto it = parent.children_.find(key);
  if (it != parent.children_.end()) return it->second.get();
  for (int tries = 0; tries < kMaxNumbered; ++tries) {
    std::string path = Join(parent.path_, claim(parent, name, false));
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The path is recorded as soon as the folder exists, and before it is moved into the Dir.
      made_.emplace_back(path, true);
      auto& slot = parent.children_[std::string(key)];
      // Each Dir is held by pointer, so the result stays valid as siblings are added, until the
      // tree is destroyed.
      slot.reset(new Dir(std::move(path)));
      return slot.get();
    }
    // Something appeared at that name: it is not ours, take the next one.
    if (errno != EEXIST) {
      return base::Fail(base::Errorf("create folder: %s", std::strerror(errno)));
    }
  }
  return base::Fail(base::Error::New("create folder: every numbered name is taken"));
}

base::Result<ExportTree::Dir*> ExportTree::FolderPath(Dir& base, std::string_view folder_name) {
  Dir* d = &base;
  size_t start = 0;
  while (start <= folder_name.size()) {
    size_t slash = folder_name.find('/', start);
    std::string_view part = folder_name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A part with no usable name adds no level; if none is usable, `base` is returned.
    if (!ExportName(part, "").empty()) d = VL_TRY(Child(*d, part, part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return d;
}

base::Result<base::OutFile> ExportTree::NewFile(Dir& dir, std::string_view name) {
  for (int tries = 0; tries < kMaxNumbered; ++tries) {
    std::string path = Join(dir.path_, claim(dir, name, true));
    // O_EXCL refuses any existing entry, a symbolic link included, so nothing already there is
    // opened or truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Recording the file here lets Discard unlink it even after the caller has committed it.
      made_.emplace_back(path, false);
      return base::OutFile(fd, std::move(path));
    }
    if (errno != EEXIST) return base::Fail(base::Errorf("create file: %s", std::strerror(errno)));
  }
  return base::Fail(base::Error::New("create file: every numbered name is taken"));
}

void ExportTree::Discard() {
  // Newest first: a folder's files go before the folder. rmdir leaves a folder that
  // holds anything else.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    // Results are ignored on purpose: a file already gone or a folder that is not empty must not
    // stop the rest of the removal.
    if (it->second) {
      ::rmdir(it->first.c_str());
    } else {
      ::unlink(it->first.c_str());
    }
  }
  // With the list empty and the flag set, a second call or the destructor does nothing more.
  made_.clear();
  kept_ = true;
}

}  // namespace vellumark::app
