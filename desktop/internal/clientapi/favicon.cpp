/*
 * Reduces a Content-Type sent by the archive server to a bare lower-case image type, or refuses
 * it.
 */
#include "desktop/internal/clientapi/favicon.h"

#include <cctype>

namespace vellumark::clientapi {

std::optional<std::string> FaviconContentType(std::string_view server_type) {
  std::string_view t = server_type.substr(0, server_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  // An absent type and " ; charset=utf-8" both end up empty here, but only the absent one gets the
  // default.
  if (t.empty())
    return server_type.empty() ? std::optional<std::string>("image/x-icon") : std::nullopt;
  std::string lower;
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing other characters keeps CR and LF out of the reply's headers.
    if (!(std::isalnum(u) || c == '/' || c == '+' || c == '-' || c == '.')) return std::nullopt;
    lower.push_back(static_cast<char>(std::tolower(u)));
  }
  constexpr std::string_view kImage = "image/";
  if (!lower.starts_with(kImage) || lower.size() == kImage.size()) return std::nullopt;
  if (lower.find('/', kImage.size()) != std::string::npos) return std::nullopt;
  return lower;
}

}  // namespace vellumark::clientapi
