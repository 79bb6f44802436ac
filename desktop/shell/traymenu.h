// The tray menu's texts in the interface's language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::shell {

struct TrayTexts {
  std::string open;  // "Open <product>"
  std::string sync;  // "Sync now"
  std::string lock;  // "Lock"
  std::string quit;  // "Quit"

  // The labels in menu order (the separator before Quit is not one).
  std::vector<std::string> InOrder() const { return {open, sync, lock, quit}; }
};

// Romanian for "ro", English for every other language.
TrayTexts TrayTextsFor(std::string_view locale, std::string_view product);

}  // namespace vellumark::shell
