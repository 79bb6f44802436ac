/*
 * Tests the trust anchor and the join request check. The anchor tests seal a list, open it again
 * and vary the request id, the ADK or the text; the request test starts from a valid message and
 * spoils it one field at a time.
 */
#include "desktop/internal/devices/link.h"

#include "base/testing.h"
#include "desktop/internal/devices/identity.h"

namespace vellumark::devices {
namespace {

TEST(TrustAnchor, RoundTripsInOrderAndOpensOnlyForItsRequest) {
  crypto::ADK adk = *crypto::NewADK();
  auto a = *devices::NewIdentity();
  auto b = *devices::NewIdentity();
  std::vector<crypto::DeviceKey> devices = {{a.ID, a.Pub}, {b.ID, b.Pub}};
  VL_ASSERT_OK_AND_ASSIGN(std::string sealed, SealTrustAnchor("req-1", devices, adk));

  VL_ASSERT_OK_AND_ASSIGN(auto opened, OpenTrustAnchor("req-1", sealed, adk));
  // Comparing the whole vectors covers ids, keys and order at once.
  EXPECT_EQ(opened, devices);
  // Another request id selects another key: the anchor does not open.
  EXPECT_FALSE(OpenTrustAnchor("req-2", sealed, adk).has_value());
  EXPECT_FALSE(OpenTrustAnchor("req-1", sealed, *crypto::NewADK()).has_value());
  // Text that is no sealed blob must come back as an error, whether it is empty or not Base64.
  EXPECT_FALSE(OpenTrustAnchor("req-1", "", adk).has_value());
  EXPECT_FALSE(OpenTrustAnchor("req-1", "not base64!", adk).has_value());

  // An anchor for no devices is valid: it opens to an empty list, which differs from failing to
  // open.
  VL_ASSERT_OK_AND_ASSIGN(std::string empty, SealTrustAnchor("req-1", {}, adk));
  VL_ASSERT_OK_AND_ASSIGN(auto none, OpenTrustAnchor("req-1", empty, adk));
  EXPECT_TRUE(none.empty());
}

TEST(TrustAnchor, DropsEntriesWithBadKeys) {
  crypto::ADK adk = *crypto::NewADK();
  auto a = *devices::NewIdentity();
  // The JSON is written and sealed by hand so that it can hold entries SealTrustAnchor would not
  // write: a 31-byte key, a key that is not Base64 and a bare 7 in place of an object. Only the
  // entry for a is complete.
  std::string list = R"([{"device_id":"short","pub":")" + base::Base64Encode(base::Bytes(31, 1)) +
                     R"("},{"device_id":"notb64","pub":"!!"},{"device_id":")" + a.ID +
                     R"(","pub":")" + base::Base64Encode(a.Pub) + R"("},7])";
  auto blob = *crypto::Seal(crypto::kKindDeviceAnchor, "r", base::AsBytes(list), adk);
  VL_ASSERT_OK_AND_ASSIGN(auto opened, OpenTrustAnchor("r", base::Base64Encode(blob), adk));
  // ASSERT rather than EXPECT, because the next line indexes opened[0].
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].DeviceID, a.ID);
}

TEST(JoinRequest, OnlyWellFormedRequestsAreListed) {
  auto id = *devices::NewIdentity();
  auto other = *devices::NewIdentity();
  // Builds a new message on each call, so a change made by one case does not carry over to the
  // next.
  auto good = [&] {
    proto::DeviceLinkMsg m;
    m.Type = "join_request";
    m.RequestID = "AAAAAAAAAAAAAAAAAAAAAA";
    m.DeviceID = id.ID;
    m.SigningPub = base::Base64Encode(id.Pub);
    m.Name = "laptop";
    return m;
  };
  // The unchanged message must pass first; otherwise the rejections below would prove nothing
  // about the changed field.
  EXPECT_TRUE(WellFormedJoinRequest(good()));
  struct Case {
    const char* name;
    std::function<void(proto::DeviceLinkMsg&)> change;
  } cases[] = {
      {"decision type", [](auto& m) { m.Type = "join_decision"; }},
      {"empty request id", [](auto& m) { m.RequestID = ""; }},
      {"request id with blank", [](auto& m) { m.RequestID = "a b"; }},
      {"device id with blank", [](auto& m) { m.DeviceID = "a b"; }},
      {"empty device id", [](auto& m) { m.DeviceID = ""; }},
      {"key not base64", [](auto& m) { m.SigningPub = "%%%"; }},
      {"key of 31 bytes", [](auto& m) { m.SigningPub = base::Base64Encode(base::Bytes(31, 2)); }},
      // A relayed request naming a known device with another key must never be
      // answered: it would re-key that device.
      {"id of another key", [&](auto& m) { m.DeviceID = other.ID; }},
  };
  for (const auto& c : cases) {
    auto m = good();
    c.change(m);
    EXPECT_FALSE(WellFormedJoinRequest(m)) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::devices
