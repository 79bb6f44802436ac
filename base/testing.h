// Test helpers shared by every package's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/error.h"

// Asserts that a Result or Status succeeded, printing the error text otherwise.
#define VL_ASSERT_OK(expr)                                                          \
  do {                                                                              \
    const auto& vl_r_ = (expr);                                                     \
    ASSERT_TRUE(vl_r_.has_value()) << #expr << " failed: " << vl_r_.error().Text(); \
  } while (0)
#define VL_EXPECT_OK(expr)                                                          \
  do {                                                                              \
    const auto& vl_r_ = (expr);                                                     \
    EXPECT_TRUE(vl_r_.has_value()) << #expr << " failed: " << vl_r_.error().Text(); \
  } while (0)

// The value of a successful Result, failing the test (and returning) otherwise.
#define VL_ASSERT_OK_AND_ASSIGN(lhs, expr)                                   \
  auto&& VL_CONCAT_(vl_r_, __LINE__) = (expr);                               \
  ASSERT_TRUE(VL_CONCAT_(vl_r_, __LINE__).has_value())                       \
      << #expr << " failed: " << VL_CONCAT_(vl_r_, __LINE__).error().Text(); \
  lhs = std::move(VL_CONCAT_(vl_r_, __LINE__)).value()
#define VL_CONCAT_(a, b) VL_CONCAT_IMPL_(a, b)
#define VL_CONCAT_IMPL_(a, b) a##b

namespace vellumark::base::testing {

// The error text of a failed Result, or "<ok>".
template <typename R>
std::string ErrorText(const R& r) {
  return r.has_value() ? std::string("<ok>") : r.error().Text();
}

MATCHER_P(FailedWithSentinel, sentinel, std::string("failed with \"") + sentinel->text + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return arg.error().Is(*sentinel);
}

// Matches a Result or Status that failed with the given sentinel in its chain.
inline auto FailedWith(const Sentinel& sentinel) { return FailedWithSentinel(&sentinel); }

// Matches a Result or Status that failed with exactly this text.
MATCHER_P(FailedWithText, text, std::string("failed with \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return arg.error().Text() == text;
}

// A new folder under the system's temporary folder, removed with everything in it when
// this object ends.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vl-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A name inside the folder.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace vellumark::base::testing
