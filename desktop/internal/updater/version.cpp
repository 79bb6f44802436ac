#include "desktop/internal/updater/version.h"

#include <array>
#include <cstdint>

namespace vellumark::updater {
namespace {

// The leading decimal number of each of the first three components; saturates rather
// than overflowing on absurdly long digit runs.
std::array<uint64_t, 3> components(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
    }
    out[i] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto x = components(a);
  auto y = components(b);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] > y[i]) return 1;
    if (x[i] < y[i]) return -1;
  }
  return 0;
}

}  // namespace vellumark::updater
