// Test devices of the engine's tests: keys, in-memory stores and an engine over a
// fault-injecting wrapper of a shared server.
#pragma once

#include <memory>
#include <string>

#include <sodium.h>

#include "base/testing.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::sync::enginetest {

struct Keys {
  base::Bytes Priv;  // 64 bytes
  base::Bytes Pub;   // 32 bytes
};

inline Keys NewKeys() {
  Keys k{base::Bytes(crypto_sign_SECRETKEYBYTES), base::Bytes(crypto_sign_PUBLICKEYBYTES)};
  crypto_sign_keypair(k.Pub.data(), k.Priv.data());
  return k;
}

// One device of an archive: its keys, its local stores and its engine, talking to the
// shared server through its own fault-injecting wrapper.
struct Device {
  std::string ID;
  Keys K;
  MemStores Stores;
  FaultyBackend Server;
  std::unique_ptr<Engine> E;

  Device(std::string id, const base::Bytes& adk, Backend* server)
      : ID(std::move(id)), K(NewKeys()), Server(server) {
    Restart(adk);
  }
  // A new engine over the same stores: what a restarted process gets.
  void Restart(const base::Bytes& adk, int64_t max_snapshot = kMaxSnapshotBytes,
               int verify_threads = 0, DeviceProvider* devices = nullptr, int upload_threads = 0) {
    EngineConfig cfg;
    cfg.ADK = adk;
    cfg.DevicePriv = K.Priv;
    cfg.DeviceID = ID;
    cfg.Server = &Server;
    cfg.Messages = &Stores;
    cfg.Chain = &Stores;
    cfg.State = &Stores;
    cfg.Devices = devices != nullptr ? devices : &Stores;
    cfg.MaxSnapshotBytes = max_snapshot;
    cfg.VerifyThreads = verify_threads;
    cfg.UploadThreads = upload_threads;
    auto e = Engine::New(std::move(cfg));
    EXPECT_TRUE(e.has_value()) << base::testing::ErrorText(e);
    E = std::move(*e);
  }
  void Trust(const Device& other) { Stores.SeedDevice(other.ID, other.K.Pub); }
};

}  // namespace vellumark::sync::enginetest
