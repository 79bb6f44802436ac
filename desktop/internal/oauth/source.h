// The access tokens of one account, kept in memory and refreshed before they expire.
//
// A TokenSource holds the account's refresh token (its stored credential) and the
// current access token. When the endpoint rotates the refresh token, the new one is
// handed to the rotation handler (which records it) exactly once; until the handler
// succeeds, the next call tries again, and the new token is used meanwhile. Once the
// endpoint says the grant is gone, every later call fails with ErrSignInAgain without
// asking it again: a revoked grant never turns into a retry loop.
//
// Thread-safe; one refresh runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/oauth/token.h"

namespace vellumark::oauth {

class TokenSource {
 public:
  using Clock = std::chrono::steady_clock;
  // Records a rotated refresh token (for example as a new credential of the account).
  using RotationHandler =
      std::function<base::Status(const base::Context& ctx, const std::string& refreshToken)>;

  // An access token with less than this left is refreshed before use.
  static constexpr std::chrono::seconds kRefreshMargin{60};
  // Lifetime assumed when the endpoint gives none.
  static constexpr std::chrono::seconds kDefaultLifetime{3600};

  TokenSource(std::shared_ptr<TokenEndpoint> endpoint, std::string refreshToken,
              RotationHandler onRotate, std::function<Clock::time_point()> now = Clock::now);

  // Starts from the grant of a sign-in (its access token is used until it expires).
  void Seed(const Grant& grant);

  // A valid access token, refreshed first when it is missing or about to expire.
  base::Result<std::string> AccessToken(const base::Context& ctx);

  // The server refused the current access token: the next AccessToken refreshes.
  void Expire();

  // The refresh token in force (the rotated one once there was a rotation).
  std::string RefreshToken() const;

 private:
  base::Status ReportRotation(const base::Context& ctx);  // with mu_ held

  const std::shared_ptr<TokenEndpoint> endpoint_;
  const RotationHandler onRotate_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::string refresh_;                    // guarded by mu_
  std::string access_;                     // guarded by mu_
  Clock::time_point expires_{};            // guarded by mu_
  std::optional<std::string> unreported_;  // a rotation not yet recorded; guarded by mu_
  std::optional<base::Error> dead_;        // the grant is gone; guarded by mu_
};

}  // namespace vellumark::oauth
