// Readable folder paths ("Work / 2024") for listings, from the folders' parent links.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/internal/statedb/db.h"

namespace vellumark::clientapi {

// Folders by id; the entries point into the vector they were made from.
using FolderIndex = std::map<std::string, const statedb::FolderRef*, std::less<>>;

FolderIndex IndexFolders(const std::vector<statedb::FolderRef>& folders);

// The names of a folder and its parents, outermost first, joined with " / ". The walk
// stops at an unknown folder and at one it has already passed (a parent loop).
std::string FolderPath(const FolderIndex& folders, const std::string& start);

}  // namespace vellumark::clientapi
