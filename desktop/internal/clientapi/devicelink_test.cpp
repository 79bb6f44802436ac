/*
 * Checks three parts of device linking: sealing the list of known devices for one join request,
 * screening incoming join requests, and vouching for a new device in the shared log. The first two
 * call the functions directly on values built in the test. The vouching tests run two engines with
 * separate stores over one in-memory server, so that one device can append while the other's view
 * of the log goes stale.
 */
#include "desktop/internal/clientapi/devicelink.h"

#include "base/testing.h"
#include "desktop/internal/deviceid/deviceid.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::clientapi {
namespace {

TEST(TrustAnchor, RoundTripsInOrderAndOpensOnlyForItsRequest) {
  crypto::ADK adk = *crypto::NewADK();
  auto a = *deviceid::NewIdentity();
  auto b = *deviceid::NewIdentity();
  std::vector<crypto::DeviceKey> devices = {{a.ID, a.Pub}, {b.ID, b.Pub}};
  VL_ASSERT_OK_AND_ASSIGN(std::string sealed, sealTrustAnchor("req-1", devices, adk));

  VL_ASSERT_OK_AND_ASSIGN(auto opened, openTrustAnchor("req-1", sealed, adk));
  EXPECT_EQ(opened, devices);
  // Another request id selects another key: the anchor does not open.
  EXPECT_FALSE(openTrustAnchor("req-2", sealed, adk).has_value());
  // The right request id is not enough: a fresh ADK must fail as well, so the key depends on both.
  EXPECT_FALSE(openTrustAnchor("req-1", sealed, *crypto::NewADK()).has_value());
  EXPECT_FALSE(openTrustAnchor("req-1", "", adk).has_value());
  EXPECT_FALSE(openTrustAnchor("req-1", "not base64!", adk).has_value());

  // An empty device list is a valid anchor and comes back as an empty list, unlike the empty
  // string above, which is an error.
  VL_ASSERT_OK_AND_ASSIGN(std::string empty, sealTrustAnchor("req-1", {}, adk));
  VL_ASSERT_OK_AND_ASSIGN(auto none, openTrustAnchor("req-1", empty, adk));
  EXPECT_TRUE(none.empty());
}

TEST(TrustAnchor, DropsEntriesWithBadKeys) {
  crypto::ADK adk = *crypto::NewADK();
  auto a = *deviceid::NewIdentity();
  // Four entries, of which one is usable: a key of 31 bytes, a key that is not Base64, the real
  // key of `a`, and a bare number in place of an object.
  std::string list = R"([{"device_id":"short","pub":")" + base::Base64Encode(base::Bytes(31, 1)) +
                     R"("},{"device_id":"notb64","pub":"!!"},{"device_id":")" + a.ID +
                     R"(","pub":")" + base::Base64Encode(a.Pub) + R"("},7])";
  // Sealed by hand, since sealTrustAnchor takes typed devices and could not carry the bare 7. Kind
  // and request id must match what openTrustAnchor expects, or the test would stop at decryption.
  auto blob = *crypto::Seal(crypto::kKindDeviceAnchor, "r", base::AsBytes(list), adk);
  VL_ASSERT_OK_AND_ASSIGN(auto opened, openTrustAnchor("r", base::Base64Encode(blob), adk));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].DeviceID, a.ID);
}

TEST(JoinRequest, OnlyWellFormedRequestsAreListed) {
  auto id = *deviceid::NewIdentity();
  auto other = *deviceid::NewIdentity();
  // Builds a new message per call, so a case alters one field of a valid request and no change
  // carries over to the next case.
  auto good = [&] {
    proto::DeviceLinkMsg m;
    m.Type = "join_request";
    m.RequestID = "AAAAAAAAAAAAAAAAAAAAAA";
    m.DeviceID = id.ID;
    m.SigningPub = base::Base64Encode(id.Pub);
    m.Name = "laptop";
    return m;
  };
  EXPECT_TRUE(wellFormedJoinRequest(good()));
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
    EXPECT_FALSE(wellFormedJoinRequest(m)) << c.name;
  }
}

// Two devices of one archive over an in-memory server.
struct TwoEngines {
  // Declared before the engines, which are given pointers to it and to the stores: members are
  // destroyed in reverse order, so the engines go first.
  sync::MemBackend server;
  sync::MemStores storesA, storesB;
  std::unique_ptr<sync::Engine> a, b;
  deviceid::Identity idA = *deviceid::NewIdentity(), idB = *deviceid::NewIdentity();

  TwoEngines() {
    crypto::ADK adk = *crypto::NewADK();
    for (auto* s : {&storesA, &storesB}) {
      s->SeedDevice(idA.ID, idA.Pub);
      s->SeedDevice(idB.ID, idB.Pub);
    }
    a = make(adk, idA, storesA);
    b = make(adk, idB, storesB);
  }
  std::unique_ptr<sync::Engine> make(const crypto::ADK& adk, const deviceid::Identity& id,
                                     sync::MemStores& stores) {
    sync::EngineConfig c;
    c.ADK = adk;
    c.DevicePriv = id.Priv;
    c.DeviceID = id.ID;
    c.Server = &server;
    c.Messages = &stores;
    c.Chain = &stores;
    c.State = &stores;
    c.Devices = &stores;
    return std::move(*sync::Engine::New(std::move(c)));
  }
};

TEST(VouchDevice, PullsOnceAfterAChainConflictAndSucceeds) {
  TwoEngines t;
  const auto ctx = base::Context::Background();
  auto joiner = *deviceid::NewIdentity();
  // B appends meanwhile; A's chain head is now behind the server.
  VL_ASSERT_OK(t.b->RegisterDevice(ctx, "other-device", base::Bytes(32, 4)));
  VL_ASSERT_OK(vouchDevice(ctx, *t.a, joiner.ID, joiner.Pub));
  // One record from B and one from A. A's rejected first attempt must leave no entry, and its
  // retry must not append twice.
  auto log = t.server.Log();
  ASSERT_EQ(log.size(), 2u);
  // Applied on B after a pull: both records verify.
  VL_ASSERT_OK(t.b->PullAndApply(ctx));
}

TEST(VouchDevice, OtherErrorsAreReturnedAsTheyAre) {
  TwoEngines t;
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(vouchDevice(ctx, *t.a, "", base::Bytes(32)).has_value());
  EXPECT_FALSE(vouchDevice(ctx, *t.a, "x", base::Bytes(31)).has_value());
  // Both refusals must come before anything is appended.
  EXPECT_TRUE(t.server.Log().empty());
}

}  // namespace
}  // namespace vellumark::clientapi
