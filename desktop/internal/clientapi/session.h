// The unlocked session's engine and what it stands on, shared by the local API's
// handlers and its runners: a runner still finishing after /reset keeps what it uses
// alive.
#pragma once

#include <memory>
#include <string>

#include "desktop/internal/app/app.h"
#include "desktop/internal/clientapi/mail.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {

struct Service::Session {
  std::unique_ptr<sync::ClientBackend> backend;
  std::unique_ptr<sync::DBStores> stores;
  std::unique_ptr<sync::Engine> engine;  // built on backend and stores
  std::unique_ptr<ClientFetcher> fetcher;
  std::unique_ptr<app::ObjectRemover> remover;  // the cloud client, for purges
  std::shared_ptr<app::App> app;                // built on engine, fetcher and the state database
  std::string deviceID;
};

}  // namespace vellumark::clientapi
