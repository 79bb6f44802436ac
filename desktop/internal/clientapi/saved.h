// The files this process saved for the user (messages, attachments, files, the
// recovery sheet). The interface may ask to open one or show it in its folder, but
// only by a path the program itself chose: a path the interface makes up is refused,
// so a compromised page cannot have the desktop run something else.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vellumark::clientapi {

// Thread safety: every method may be called from any thread.
class SavedFiles {
 public:
  void Remember(const std::string& path);
  bool Has(const std::string& path) const;

 private:
  static constexpr size_t kMaxKept = 1000;  // oldest forgotten first
  mutable std::mutex mu_;
  std::set<std::string> paths_;
  std::vector<std::string> order_;
};

// Shows `path` selected in the desktop's file manager (the FileManager1 D-Bus
// interface), else opens its folder with `open_folder`.
base::Status RevealInFolder(const std::string& path,
                            const std::function<base::Status(const std::string&)>& open_folder);

}  // namespace vellumark::clientapi
