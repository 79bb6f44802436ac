// A read-only tree of files compiled into the program.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::shell {

// One file of an embedded tree: a slash-separated path without a leading "/" and the
// file's bytes, which live for the whole process.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// Returned (wrapped) when a name is not in the tree.
inline constexpr base::Sentinel ErrNotExist{"file does not exist"};

// A tree of embedded files with the folders their paths imply. Names are
// slash-separated, relative, and already clean ("assets/app.js"); "" and "." name the
// top folder. Immutable after construction, so safe to share between threads.
class EmbeddedFS {
 public:
  enum class Kind { kMissing, kFile, kDir };

  struct Entry {
    std::string name;
    bool dir = false;
  };

  EmbeddedFS() = default;
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  Kind Stat(std::string_view name) const;
  // The bytes of a file; nullopt for a folder or a missing name.
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // The entries of a folder, sorted by name; empty for anything else.
  std::vector<Entry> ReadDir(std::string_view name) const;
  // The tree below folder `dir`; "open <dir>: file does not exist" (ErrNotExist) when
  // there is no such folder.
  base::Result<EmbeddedFS> Sub(std::string_view dir) const;

  size_t FileCount() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;  // every folder, "" for the top one
};

// The built interface ("frontend/dist/...") as compiled into this program.
std::span<const EmbeddedFile> EmbeddedFrontendFiles();

}  // namespace vellumark::shell
