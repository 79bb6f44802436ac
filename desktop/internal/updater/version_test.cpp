#include "desktop/internal/updater/version.h"

#include <gtest/gtest.h>

namespace vellumark::updater {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2", "1.2.0", 0},    // leading v, missing component
      {"1.10.0", "1.9.9", 1},  // numbers, not text
      {"1.9.9", "1.10.0", -1},
      {"0.0.22", "0.0.21", 1},
      {"0.0.21", "0.0.22", -1},
      {"1.2.3-beta", "1.2.3", 0},  // text after the number ignored
      {"1.2.3.9", "1.2.3", 0},     // fourth component not compared
      {"2", "1.99.99", 1},
      {"1.x.5", "1.0.5", 0},  // a component without a number counts as 0
      {"", "0.0.0", 0},
      {"vv1", "0", 0},  // only one "v" is dropped
      {"1..2", "1.0.2", 0},
      {"0.0.21", "0.0.21", 0},
      {"99999999999999999999999.0", "1.0", 1},  // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vellumark::updater
