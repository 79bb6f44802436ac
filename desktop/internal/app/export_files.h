// The folder tree an export writes: a new folder of its own in the folder the user chose,
// folders and files below it named after the archive's folders, and the removal of all
// of it when the export fails or is cancelled.
//
// Names are made safe for the file system (no "/", no "..", no control or invisible
// characters, no leading "." that would hide an entry) and kept apart: two archive
// folders whose safe names would meet (also when they differ only in letter case, for
// file systems that fold case) get "name", "name (1)", ...; a file and a folder never
// share a name. Every folder is made 0700 and every file 0600, both exclusively (a path
// that appears under us gets the next number, nothing is written through it).
//
// Thread safety: none; one export uses one tree.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/userfiles.h"

namespace vellumark::app {

class ExportTree {
 public:
  // A folder of the tree.
  class Dir {
   public:
    const std::string& Path() const { return path_; }

   private:
    friend class ExportTree;
    explicit Dir(std::string path) : path_(std::move(path)) {}
    std::string path_;
    std::map<std::string, std::unique_ptr<Dir>, std::less<>> children_;  // by key
    std::set<std::string, std::less<>> taken_;  // names used here, case folded
  };

  // Makes the folder `name` (or the next free numbered name) in `dir`, which must exist.
  static base::Result<std::unique_ptr<ExportTree>> Create(const std::string& dir,
                                                          std::string_view name);
  // Removes what the tree made unless Keep was called.
  ~ExportTree();
  ExportTree(const ExportTree&) = delete;
  ExportTree& operator=(const ExportTree&) = delete;

  Dir& Root() { return *root_; }
  // The folder below `parent` for `key` (the same key gives the same folder), named
  // after `name` when made.
  base::Result<Dir*> Child(Dir& parent, std::string_view key, std::string_view name);
  // The folder of an archive folder's name below `base`: one level per "/"-separated part
  // ("Work/2024"); empty parts are left out.
  base::Result<Dir*> FolderPath(Dir& base, std::string_view folder_name);
  // A new file in `dir` named after `name` (its extension kept). It is removed with the
  // tree on failure even once committed.
  base::Result<base::OutFile> NewFile(Dir& dir, std::string_view name);

  // The export succeeded: everything stays.
  void Keep() { kept_ = true; }
  // Removes the files and folders the tree made, newest first. A folder that holds
  // something the tree did not make stays, with that in it.
  void Discard();

 private:
  explicit ExportTree(std::string root);
  // `name` made safe, then numbered (a file's number before its extension) until no
  // entry of `dir` has it; marked taken.
  std::string claim(Dir& dir, std::string_view name, bool is_file);

  std::unique_ptr<Dir> root_;
  std::vector<std::pair<std::string, bool>> made_;  // path, is a folder; in order made
  bool kept_ = false;
};

// An archive folder's name part as a file or folder name (see above); "" stays "".
std::string ExportName(std::string_view name, std::string_view fallback);

}  // namespace vellumark::app
