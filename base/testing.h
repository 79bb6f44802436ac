// Test helpers shared by every package's tests.
#pragma once

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace vellumark::base::testing
