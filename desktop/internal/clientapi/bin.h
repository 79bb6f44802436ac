// The recycle bin, moving and deleting messages, and removing accounts in the local API
// (bin_routes.cpp).
#pragma once

#include <string_view>

#include "desktop/internal/app/app.h"
#include "desktop/internal/cloudapi/client.h"

namespace vellumark::clientapi {

// The cloud client as the App's object remover. The client must outlive it.
class ClientRemover final : public app::ObjectRemover {
 public:
  explicit ClientRemover(cloudapi::Client* client) : client_(client) {}
  base::Status DeleteObject(const base::Context& ctx, std::string_view id) override {
    return client_->DeleteObject(ctx, id);
  }
  base::Status DeleteObjects(const base::Context& ctx, std::span<const std::string> ids) override {
    return client_->DeleteObjects(ctx, ids);
  }

 private:
  cloudapi::Client* client_;
};

}  // namespace vellumark::clientapi
