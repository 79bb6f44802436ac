/*
 * Passes each boot call straight to the cloud client with the same context and arguments, and
 * returns its result or error unchanged. The methods add no retries, caching or checks, and the
 * client pointer is the only state they share, so no order of calls is enforced here.
 */
#include "desktop/internal/clientapi/cloud.h"

namespace vellumark::clientapi {

base::Result<proto::SaltResponse> CloudBoot::FetchSalt(const base::Context& ctx,
                                                       std::string_view username) {
  return c_->FetchSalt(ctx, username);
}
base::Result<proto::LoginResponse> CloudBoot::Login(const base::Context& ctx,
                                                    std::string_view username,
                                                    std::string_view auth_secret) {
  return c_->Login(ctx, username, auth_secret);
}
base::Result<std::vector<proto::WrappedADK>> CloudBoot::GetWraps(const base::Context& ctx) {
  // An empty list goes back as a success, not as an error.
  return c_->GetWraps(ctx);
}
base::Status CloudBoot::PutWrap(const base::Context& ctx, std::string_view factor_tag,
                                std::string_view blob) {
  return c_->PutWrap(ctx, factor_tag, blob);
}
base::Result<proto::RecoverResponse> CloudBoot::Recover(const base::Context& ctx,
                                                        std::string_view username) {
  return c_->Recover(ctx, username);
}
base::Status CloudBoot::ResetCredentials(const base::Context& ctx, const proto::ResetRequest& req) {
  return c_->ResetCredentials(ctx, req);
}

}  // namespace vellumark::clientapi
