// The unlocked session's engine and what it stands on, shared by the local API's
// handlers and its runners: a runner still finishing after /reset keeps what it uses
// alive.
#pragma once

#include <memory>
#include <string>

#include "desktop/internal/app/app.h"
#include "desktop/internal/clientapi/mail.h"
#include "desktop/internal/filespace/filespace.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {

struct Session {
  std::unique_ptr<sync::ClientBackend> backend;
  std::unique_ptr<sync::DBStores> stores;
  std::unique_ptr<sync::Engine> engine;  // built on backend and stores
  std::unique_ptr<ClientFetcher> fetcher;
  std::unique_ptr<app::ObjectRemover> remover;  // the cloud client, for purges
  std::shared_ptr<app::App> app;                // built on engine, fetcher and the state database
  std::string deviceID;
};

// The file space of one session and what it stands on.
struct FileSpace {
  std::shared_ptr<Session> session;  // keeps the engine alive
  std::unique_ptr<filespace::EnginePusher> pusher;
  std::unique_ptr<filespace::CloudFiles> cloud;
  std::unique_ptr<filespace::DBStore> store;
  std::unique_ptr<filespace::Service> service;
};

// What a guarded route works on: the unlocked session, copied under the service's lock
// by the route's guard and used without it. Every pointer stays valid while the
// snapshot lives, also across /lock and /reset.
struct Unlocked {
  statedb::DB* DB = nullptr;
  std::shared_ptr<clientapi::Session> Session;
  std::shared_ptr<sync::Engine> Engine;  // the session's engine
  std::shared_ptr<app::App> App;         // the session's App
  std::shared_ptr<clientapi::FileSpace> FileSpace;
  std::shared_ptr<filespace::Service> Files;  // the file space's service
};

}  // namespace vellumark::clientapi
