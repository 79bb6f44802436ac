// The loopback listener that receives the provider's redirect after the user's consent.
//
// It listens on 127.0.0.1 at a port the kernel picks, for one request: a GET of its own
// path carrying the expected `state`. That request gets a page telling the user to go
// back to the program, and the listener closes; whatever comes later finds no listener.
// Requests for other paths (a favicon the browser asks for), with other methods or with
// another `state` are answered with an error page and change nothing, so a page that
// guesses the port cannot end or steer the sign-in. Nothing else is ever served.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/glibio/glibio.h"

namespace vellumark::oauth {

// The provider (or the user) refused: the redirect carried `error=<code>`.
inline constexpr base::Sentinel ErrRefused{"oauth: sign-in refused"};

class RedirectListener {
 public:
  // Binds 127.0.0.1:0. `path` starts with "/". Connections are served one at a time;
  // one that has not sent its request head within `requestTimeout` is dropped.
  static base::Result<std::unique_ptr<RedirectListener>> Open(
      std::string path, std::string state,
      std::chrono::milliseconds requestTimeout = std::chrono::seconds(5));
  ~RedirectListener();
  RedirectListener(const RedirectListener&) = delete;
  RedirectListener& operator=(const RedirectListener&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>", the redirect_uri of the authorization request.
  std::string RedirectURI() const;

  // Waits for the redirect until `ctx` ends and returns its authorization code. The
  // listener is closed when this returns, whatever the outcome. Errors: the context's
  // (ErrDeadlineExceeded when the user never came back), ErrRefused with the provider's
  // error code, or a redirect without a code.
  base::Result<std::string> Await(const base::Context& ctx);

 private:
  RedirectListener(std::string path, std::string state)
      : path_(std::move(path)), state_(std::move(state)) {}
  void Close();

  std::string path_;
  std::string state_;
  int port_ = 0;
  std::chrono::milliseconds requestTimeout_{0};
  glibio::GObjectPtr<GSocketListener> listener_;
};

// Splits an "a=1&b=x%20y" query into decoded pairs; "+" reads as a space. Fails on a
// malformed escape or a name given twice.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q);

}  // namespace vellumark::oauth
