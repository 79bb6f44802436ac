/*
 * Runs one set of expectations against both the in-memory store and the libsecret one, then checks
 * what is particular to each. The parameter "mem" or "os" picks the store in SetUp, and whatever
 * needs the real service is skipped unless VL_TEST_SECRET_SERVICE is set. The remaining tests
 * cover separation by service name, a stored value that does not decode, and one-shot faults.
 */
#include "desktop/internal/keychain/keychain.h"

#include <cstdlib>
#include <memory>

#include <libsecret/secret.h>

#include "base/testing.h"
#include "base/uuid.h"

namespace vellumark::keychain {
namespace {

// The same contract runs against the in-memory fake and the real Secret Service, so
// the fake cannot drift from what the desktop's store does.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "os") {
      if (std::getenv("VL_TEST_SECRET_SERVICE") == nullptr) {
        // A skip in SetUp also keeps the test body from running, so store_ is not used while it is
        // still null.
        GTEST_SKIP() << "no private Secret Service (run through scripts/with-services)";
      }
      // A fresh service name per test keeps runs independent.
      service_ = "vl-test-" + base::NewUUID();
      store_ = std::make_unique<OSStore>(service_);
    } else {
      store_ = std::make_unique<MemStore>();
    }
  }
  std::string service_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreContract, SetGetReplaceDelete) {
  EXPECT_THAT(store_->Get("vl-device-id"), base::testing::FailedWith(ErrNotPresent));
  EXPECT_THAT(store_->Delete("vl-device-id"), base::testing::FailedWith(ErrNotPresent));

  base::Bytes binary(64);
  // The pattern starts with a zero byte, goes above 127 from index 19 (133) and wraps at index 37
  // (259 becomes 3), so a store that treated values as C strings or plain text would fail the
  // comparison below.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7);
  VL_ASSERT_OK(store_->Set("device-signing/abc", binary));
  VL_ASSERT_OK(store_->Set("vl-device-id", base::AsBytes("first")));
  VL_ASSERT_OK(store_->Set("vl-device-id", base::AsBytes("second")));

  auto id = store_->Get("vl-device-id");
  VL_ASSERT_OK(id);
  EXPECT_EQ(base::AsText(*id), "second");
  auto key = store_->Get("device-signing/abc");
  VL_ASSERT_OK(key);
  EXPECT_EQ(*key, binary);

  VL_ASSERT_OK(store_->Delete("vl-device-id"));
  EXPECT_THAT(store_->Get("vl-device-id"), base::testing::FailedWith(ErrNotPresent));
  // Other items are untouched.
  VL_EXPECT_OK(store_->Get("device-signing/abc"));
  // The real service keeps items after the test ends, so what was stored is removed again.
  VL_EXPECT_OK(store_->Delete("device-signing/abc"));
}

TEST_P(StoreContract, EmptyValueRoundTrips) {
  // An empty value must stay distinct from a missing item: Get has to succeed with no bytes
  // instead of giving ErrNotPresent.
  VL_ASSERT_OK(store_->Set("empty", base::Bytes{}));
  auto v = store_->Get("empty");
  VL_ASSERT_OK(v);
  EXPECT_TRUE(v->empty());
  VL_EXPECT_OK(store_->Delete("empty"));
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("mem", "os"),
                         [](const auto& info) { return info.param; });

TEST(OSStore, ServicesAreSeparateAndCorruptValuesAreReported) {
  if (std::getenv("VL_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "no private Secret Service";
  std::string a = "vl-test-" + base::NewUUID();
  std::string b = "vl-test-" + base::NewUUID();
  // Both stores talk to the same service and differ only in the "service" attribute, which alone
  // must hide one's items from the other.
  OSStore sa(a), sb(b);
  VL_ASSERT_OK(sa.Set("vl-account-email", base::AsBytes("a@example.com")));
  EXPECT_THAT(sb.Get("vl-account-email"), base::testing::FailedWith(ErrNotPresent));

  // A value written by something else that is not Base64.
  static const SecretSchema schema = {"other.writer",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "x", "not base64!",
                                         nullptr, nullptr, "service", b.c_str(), "username",
                                         "vl-auth-secret", nullptr));
  // The item is found although its schema has another name. Decoding accepts "n", "o" and "t" and
  // stops at the blank, which is at offset 3.
  EXPECT_THAT(sb.Get("vl-auth-secret"),
              base::testing::FailedWithText("keychain: stored value for \"vl-auth-secret\" is "
                                            "corrupt: illegal base64 data at input byte 3"));
  VL_EXPECT_OK(sa.Delete("vl-account-email"));
  VL_EXPECT_OK(sb.Delete("vl-auth-secret"));
}

TEST(MemStore, FaultInjection) {
  MemStore s;
  s.FailNext("set", base::Error::New("disk full"));
  // The failed call uses up the fault and stores nothing, so the same call then succeeds and
  // leaves one item.
  EXPECT_THAT(s.Set("a", base::AsBytes("x")), base::testing::FailedWithText("disk full"));
  VL_EXPECT_OK(s.Set("a", base::AsBytes("x")));
  EXPECT_EQ(s.Size(), 1u);
}

}  // namespace
}  // namespace vellumark::keychain
