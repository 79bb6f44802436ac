// Version texts of the form "1.2.3", optionally with a leading "v".
#pragma once

#include <string_view>

namespace vellumark::updater {

// 1 when `a` is newer than `b`, -1 when older, 0 when equal. One leading "v" is
// dropped; the first three dot-separated components are compared as numbers (a
// missing component, or one that does not begin with a digit, counts as 0; text after
// the leading digits, such as "-beta", is ignored); later components are not compared.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace vellumark::updater
