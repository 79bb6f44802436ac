/*
 * Keeps a flat map from full path to bytes and a set of the folders those paths imply, and answers
 * lookups from the two. Listing and cutting out a subtree are both prefix matches over these
 * containers. File bytes are never copied: a subtree holds views of the same data under shorter
 * names.
 */
#include "desktop/shell/embedfs.h"

#include <algorithm>

#include "base/format.h"

namespace vellumark::shell {
namespace {

std::string_view Normalise(std::string_view name) {
  return name == "." ? std::string_view() : name;
}

}  // namespace

// The top folder exists even with no files. "frontend/dist/index.html" adds "frontend" and
// "frontend/dist", one for each slash. If a path occurs twice, emplace keeps the first.
EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) {
  dirs_.insert("");
  for (const EmbeddedFile& f : files) {
    files_.emplace(std::string(f.path), f.data);
    for (size_t slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1)) {
      dirs_.emplace(f.path.substr(0, slash));
    }
  }
}

EmbeddedFS::Kind EmbeddedFS::Stat(std::string_view name) const {
  name = Normalise(name);
  if (files_.contains(name)) return Kind::kFile;
  if (dirs_.contains(name)) return Kind::kDir;
  return Kind::kMissing;
}

std::optional<std::string_view> EmbeddedFS::ReadFile(std::string_view name) const {
  auto it = files_.find(Normalise(name));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<EmbeddedFS::Entry> EmbeddedFS::ReadDir(std::string_view name) const {
  name = Normalise(name);
  std::vector<Entry> out;
  if (!dirs_.contains(name)) return out;
  std::string prefix = name.empty() ? std::string() : std::string(name) + "/";
  auto child = [&](std::string_view path) -> std::optional<std::string_view> {
    // The size check drops the top folder "", which would otherwise list itself when the prefix is
    // empty.
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    // A further slash means a deeper entry. Its folder is listed from dirs_ instead.
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
  };
  for (const auto& [path, data] : files_) {
    if (auto c = child(path)) out.push_back({std::string(*c), false});
  }
  for (const std::string& dir : dirs_) {
    if (auto c = child(dir)) out.push_back({std::string(*c), true});
  }
  // Files and folders were added in two runs, so one sort is needed to mix them by name.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

base::Result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  dir = Normalise(dir);
  if (dir.empty()) return *this;
  if (!dirs_.contains(dir)) {
    return base::Fail(base::Errorf("open %s: %w", dir, base::Error::From(ErrNotExist)));
  }
  EmbeddedFS sub;
  // A default-built tree has no folders at all, so the top one is added by hand.
  sub.dirs_.insert("");
  // The trailing slash keeps a sibling such as "dist2" out when cutting out "dist".
  std::string prefix = std::string(dir) + "/";
  for (const auto& [path, data] : files_) {
    if (path.starts_with(prefix)) sub.files_.emplace(path.substr(prefix.size()), data);
  }
  for (const std::string& d : dirs_) {
    if (d.starts_with(prefix)) sub.dirs_.insert(d.substr(prefix.size()));
  }
  return sub;
}

}  // namespace vellumark::shell
