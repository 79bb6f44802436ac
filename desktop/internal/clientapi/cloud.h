// The cloud client seen through the server interfaces of `boot`.
#pragma once

#include "desktop/internal/boot/boot.h"
#include "desktop/internal/cloudapi/client.h"

namespace vellumark::clientapi {

// Forwards to the client, which must outlive it. Errors are the client's own.
class CloudBoot final : public boot::AuthClient,
                        public boot::WrapUploader,
                        public boot::RecoverClient,
                        public boot::ResetClient {
 public:
  // The pointer must not be null: it is stored unchecked and first used by a forwarded call. Being
  // explicit, the constructor keeps a bare client pointer from turning into an adapter unnoticed.
  explicit CloudBoot(cloudapi::Client* client) : c_(client) {}
  // The text arguments are views, so the caller keeps their storage alive until the call returns.
  base::Result<proto::SaltResponse> FetchSalt(const base::Context& ctx,
                                              std::string_view username) override;
  base::Result<proto::LoginResponse> Login(const base::Context& ctx, std::string_view username,
                                           std::string_view auth_secret) override;
  base::Result<std::vector<proto::WrappedADK>> GetWraps(const base::Context& ctx) override;
  base::Status PutWrap(const base::Context& ctx, std::string_view factor_tag,
                       std::string_view blob) override;
  base::Result<proto::RecoverResponse> Recover(const base::Context& ctx,
                                               std::string_view username) override;
  base::Status ResetCredentials(const base::Context& ctx, const proto::ResetRequest& req) override;

 private:
  // Borrowed, not owned: destroying the adapter leaves the client alone, so finalizeAdoption can
  // build one on the stack for a single join.
  cloudapi::Client* c_;
};

}  // namespace vellumark::clientapi
