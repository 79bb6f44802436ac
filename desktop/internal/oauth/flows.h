// Sign-ins in progress: started on the interface's request, each waits in the
// background for its redirect, exchanges the code and hands the grant to a completion
// (which adds the account), and the interface polls for the outcome.
//
// Nothing a flow reports is secret: its id, its state, the completion's result (an
// account id) or an error text (which never holds a token). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/oauth/providers.h"
#include "desktop/internal/oauth/signin.h"
#include "desktop/internal/oauth/token.h"

namespace vellumark::oauth {

class SignInFlows {
 public:
  enum class State { Pending, Done, Failed };
  struct Status {
    State state = State::Pending;
    std::string result;                // the completion's result once Done
    std::optional<base::Error> error;  // once Failed
  };
  // What becomes of the grant: its result is reported by Poll.
  using Completion =
      std::function<base::Result<std::string>(const base::Context& ctx, const Grant& grant)>;
  using EndpointFactory = std::function<std::shared_ptr<TokenEndpoint>(const Provider&)>;

  // How long a sign-in waits for the user to come back from the provider's page.
  static constexpr std::chrono::minutes kDefaultTimeout{5};

  SignInFlows(Opener open, EndpointFactory endpoints = NewHttpTokenEndpoint,
              std::chrono::milliseconds timeout = kDefaultTimeout);
  // Cancels every flow and waits for them.
  ~SignInFlows();
  SignInFlows(const SignInFlows&) = delete;
  SignInFlows& operator=(const SignInFlows&) = delete;

  // Opens the provider's page and returns the flow's id. A flow started while another
  // is pending cancels the older one: the user signs in to one account at a time.
  base::Result<std::string> Start(const Provider& provider, std::string_view loginHint,
                                  Completion done);
  // nullopt for an unknown id. A finished flow is reported until the next Start.
  std::optional<Status> Poll(const std::string& id);
  void Cancel(const std::string& id);

 private:
  struct Flow {
    explicit Flow(base::Context c) : ctx(std::move(c)) {}
    base::Context ctx;
    Status status;
    std::thread worker;
  };
  void Run(const std::string& id, std::unique_ptr<SignIn> signin, Provider provider,
           Completion done, base::Context ctx);

  const Opener open_;
  const EndpointFactory endpoints_;
  const std::chrono::milliseconds timeout_;
  base::Context root_ = base::Context::Background().WithCancel();
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Flow>> flows_;  // guarded by mu_
};

}  // namespace vellumark::oauth
