/*
 * Tests vouching for a new device's key while two engines share one in-memory server. The fixture
 * gives both engines the same archive key and seeds both stores with both devices, so that records
 * appended by one engine can be verified by the other. One test leaves a chain head stale before
 * the call; the other passes bad input and expects the log to stay empty.
 */
#include "desktop/internal/clientapi/joining.h"

#include "base/testing.h"
#include "desktop/internal/devices/identity.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::clientapi {
namespace {

// Two devices of one archive over an in-memory server.
struct TwoEngines {
  // The engines receive raw pointers to the server and stores, so these are declared first and
  // destroyed last.
  sync::MemBackend server;
  sync::MemStores storesA, storesB;
  std::unique_ptr<sync::Engine> a, b;
  devices::Identity idA = *devices::NewIdentity(), idB = *devices::NewIdentity();

  TwoEngines() {
    crypto::ADK adk = *crypto::NewADK();
    for (auto* s : {&storesA, &storesB}) {
      s->SeedDevice(idA.ID, idA.Pub);
      s->SeedDevice(idB.ID, idB.Pub);
    }
    a = make(adk, idA, storesA);
    b = make(adk, idB, storesB);
  }
  std::unique_ptr<sync::Engine> make(const crypto::ADK& adk, const devices::Identity& id,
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
  auto joiner = *devices::NewIdentity();
  // B appends meanwhile; A's chain head is now behind the server.
  VL_ASSERT_OK(t.b->RegisterDevice(ctx, "other-device", base::Bytes(32, 4)));
  VL_ASSERT_OK(VouchDevice(ctx, *t.a, joiner.ID, joiner.Pub));
  auto log = t.server.Log();
  // One record is B's and one is A's; a retry that appended twice would give 3.
  ASSERT_EQ(log.size(), 2u);
  // Applied on B after a pull: both records verify.
  VL_ASSERT_OK(t.b->PullAndApply(ctx));
}

TEST(VouchDevice, OtherErrorsAreReturnedAsTheyAre) {
  TwoEngines t;
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(VouchDevice(ctx, *t.a, "", base::Bytes(32)).has_value());
  // One byte short of the 32-byte keys used elsewhere here.
  EXPECT_FALSE(VouchDevice(ctx, *t.a, "x", base::Bytes(31)).has_value());
  EXPECT_TRUE(t.server.Log().empty());
}

}  // namespace
}  // namespace vellumark::clientapi
