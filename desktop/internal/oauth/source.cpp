/*
 * Caches one access token and replaces it when it is missing or near expiry. AccessToken
 * refreshes, stores the new tokens, then passes a changed refresh token to the handler; a failure
 * in that last step fails the call but loses nothing already stored.
 */
#include "desktop/internal/oauth/source.h"

#include "base/format.h"

namespace vellumark::oauth {

TokenSource::TokenSource(std::shared_ptr<TokenEndpoint> endpoint, std::string refreshToken,
                         RotationHandler onRotate, std::function<Clock::time_point()> now)
    : endpoint_(std::move(endpoint)),
      onRotate_(std::move(onRotate)),
      now_(std::move(now)),
      refresh_(std::move(refreshToken)) {}

void TokenSource::Seed(const Grant& grant) {
  std::lock_guard lock(mu_);
  access_ = grant.accessToken;
  expires_ = now_() + (grant.expiresIn.count() > 0 ? grant.expiresIn : kDefaultLifetime);
  if (!grant.refreshToken.empty()) refresh_ = grant.refreshToken;
}

void TokenSource::Expire() {
  std::lock_guard lock(mu_);
  access_.clear();
}

std::string TokenSource::RefreshToken() const {
  std::lock_guard lock(mu_);
  return refresh_;
}

base::Status TokenSource::ReportRotation(const base::Context& ctx) {
  if (!unreported_ || !onRotate_) {
    unreported_.reset();
    return base::Ok();
  }
  if (auto st = onRotate_(ctx, *unreported_); !st) {
    return base::Fail(base::Errorf("oauth: record the new refresh token: %w", st.error()));
  }
  unreported_.reset();
  return base::Ok();
}

base::Result<std::string> TokenSource::AccessToken(const base::Context& ctx) {
  // Held through the request and the handler, so waiting callers find the new token; a handler
  // that calls back into this object would deadlock.
  std::lock_guard lock(mu_);
  if (dead_) return base::Fail(*dead_);
  // With 600 s granted at time 0, the next refresh is due from 540 s on.
  if (access_.empty() || now_() + kRefreshMargin >= expires_) {
    auto g = endpoint_->Refresh(ctx, refresh_);
    if (!g) {
      base::Error err = base::Errorf("oauth: refresh the access token: %w", g.error());
      // Other errors, such as a timeout, are not kept, so the next call asks again.
      if (err.Is(ErrSignInAgain)) dead_ = err;
      return base::Fail(err);
    }
    access_ = g->accessToken;
    expires_ = now_() + (g->expiresIn.count() > 0 ? g->expiresIn : kDefaultLifetime);
    if (!g->refreshToken.empty() && g->refreshToken != refresh_) {
      refresh_ = g->refreshToken;
      unreported_ = refresh_;
    }
  }
  VL_TRY(ReportRotation(ctx));
  return access_;
}

}  // namespace vellumark::oauth
