/*
 * Makes display paths by indexing folders by id and then climbing parent links. The index points
 * at the folders and the walk keeps views of their strings, so the folder vector must outlive both
 * and stay unmodified.
 */
#include "desktop/internal/clientapi/folderpath.h"

#include <set>
#include <string_view>

namespace vellumark::clientapi {

FolderIndex IndexFolders(const std::vector<statedb::FolderRef>& folders) {
  FolderIndex out;
  for (const auto& f : folders) out.emplace(f.UUID, &f);
  return out;
}

std::string FolderPath(const FolderIndex& folders, const std::string& start) {
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  std::string_view key = start;
  // An inserted key is new, so a loop A to B to A stops on the second A.
  while (!key.empty() && seen.insert(key).second) {
    auto it = folders.find(key);
    if (it == folders.end()) break;
    if (!it->second->Name.empty()) names.push_back(it->second->Name);
    key = it->second->ParentUUID;
  }
  std::string path;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!path.empty()) path += " / ";
    path += *n;
  }
  return path;
}

}  // namespace vellumark::clientapi
