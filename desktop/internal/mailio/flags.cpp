#include "desktop/internal/mailio/flags.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace vellumark::mailio {

namespace {

constexpr std::array<std::string_view, 6> kSystem = {"\\Seen",  "\\Answered", "\\Flagged",
                                                     "\\Draft", "\\Deleted",  "\\Recent"};

// A flag's usual spelling: system flags compare without regard to case.
std::string Canonical(std::string_view f) {
  for (std::string_view s : kSystem) {
    if (base::EqualFold(f, s)) return std::string(s);
  }
  return std::string(f);
}

}  // namespace

std::string JoinFlags(const std::vector<std::string>& flags) {
  std::vector<std::string> system, keywords;
  for (const auto& raw : flags) {
    if (raw.empty() || raw.find_first_of(" \t\r\n()") != std::string::npos) continue;
    std::string f = Canonical(raw);
    if (f == "\\Recent") continue;
    bool is_system = std::find(kSystem.begin(), kSystem.end(), f) != kSystem.end();
    auto& into = is_system ? system : keywords;
    if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(std::move(f));
  }
  std::sort(system.begin(), system.end(), [](const std::string& a, const std::string& b) {
    return std::find(kSystem.begin(), kSystem.end(), a) <
           std::find(kSystem.begin(), kSystem.end(), b);
  });
  std::string out;
  for (const auto* list : {&system, &keywords}) {
    for (const auto& f : *list) {
      if (!out.empty()) out += ' ';
      out += f;
    }
  }
  return out;
}

std::vector<std::string> SplitFlags(std::string_view kept) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < kept.size()) {
    size_t j = kept.find(' ', i);
    if (j == std::string_view::npos) j = kept.size();
    if (j > i) out.emplace_back(kept.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string MaildirIMAPFlags(std::string_view letters) {
  std::vector<std::string> flags;
  for (char c : letters) {
    switch (c) {
      case 'D':
        flags.emplace_back("\\Draft");
        break;
      case 'F':
        flags.emplace_back("\\Flagged");
        break;
      case 'R':
        flags.emplace_back("\\Answered");
        break;
      case 'S':
        flags.emplace_back("\\Seen");
        break;
      default:
        break;
    }
  }
  return JoinFlags(flags);
}

std::string TakeoutFlags(const std::vector<std::string>& labels) {
  bool unread = false, starred = false;
  for (const auto& l : labels) {
    unread = unread || l == "Unread";
    starred = starred || l == "Starred";
  }
  std::vector<std::string> flags;
  if (!unread) flags.emplace_back("\\Seen");
  if (starred) flags.emplace_back("\\Flagged");
  return JoinFlags(flags);
}

std::string AppendableFlags(std::string_view kept) {
  std::vector<std::string> flags = SplitFlags(kept);
  std::erase_if(flags, [](const std::string& f) {
    return base::EqualFold(f, "\\Deleted") || base::EqualFold(f, "\\Recent");
  });
  return JoinFlags(flags);
}

std::string SystemFlags(std::string_view kept) {
  std::vector<std::string> flags = SplitFlags(kept);
  std::erase_if(flags, [](const std::string& f) { return !f.starts_with('\\'); });
  return JoinFlags(flags);
}

}  // namespace vellumark::mailio
