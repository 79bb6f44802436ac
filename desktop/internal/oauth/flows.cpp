/*
 * Runs each sign-in on a worker thread and keeps its outcome for polling. Start opens the page
 * through SignIn::Begin, replaces whatever flow was there and launches Run, which waits in Finish,
 * passes the grant to the completion and stores the status under the flow's id. The map is shared
 * under mu_, and no worker is joined while it is held.
 */
#include "desktop/internal/oauth/flows.h"

#include <vector>

#include "base/format.h"
#include "desktop/internal/oauth/pkce.h"

namespace vellumark::oauth {

SignInFlows::SignInFlows(Opener open, EndpointFactory endpoints, std::chrono::milliseconds timeout)
    : open_(std::move(open)), endpoints_(std::move(endpoints)), timeout_(timeout) {}

SignInFlows::~SignInFlows() {
  root_.Cancel();
  std::map<std::string, std::unique_ptr<Flow>> flows;
  {
    std::lock_guard lock(mu_);
    flows.swap(flows_);
  }
  // Joined without mu_, which Run takes to store its status; holding it here would deadlock.
  for (auto& [id, f] : flows) {
    if (f->worker.joinable()) f->worker.join();
  }
}

base::Result<std::string> SignInFlows::Start(const Provider& provider, std::string_view loginHint,
                                             Completion done) {
  // Done before the map is touched: if it fails, an earlier flow keeps running.
  auto signin = VL_TRY(SignIn::Begin(provider, loginHint, open_));
  std::string id = NewState();
  auto flow = std::make_unique<Flow>(root_.WithTimeout(timeout_));
  std::vector<std::unique_ptr<Flow>> old;
  {
    std::lock_guard lock(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      it->second->ctx.Cancel();
      old.push_back(std::move(it->second));
      it = flows_.erase(it);
    }
    Flow* f = flow.get();
    flows_[id] = std::move(flow);
    // Launched under the lock with its entry already in the map, so Run finds it however soon it
    // ends.
    f->worker = std::thread(&SignInFlows::Run, this, id, std::move(signin), provider,
                            std::move(done), f->ctx);
  }
  for (auto& f : old) {
    if (f->worker.joinable()) f->worker.join();
  }
  return id;
}

void SignInFlows::Run(const std::string& id, std::unique_ptr<SignIn> signin, Provider provider,
                      Completion done, base::Context ctx) {
  Status st;
  auto endpoint = endpoints_(provider);
  auto grant = signin->Finish(ctx, *endpoint);
  if (!grant) {
    st.state = State::Failed;
    st.error = grant.error();
  } else {
    auto r = done(ctx, *grant);
    if (r) {
      st.state = State::Done;
      st.result = *r;
    } else {
      st.state = State::Failed;
      st.error = r.error();
    }
  }
  std::lock_guard lock(mu_);
  // A flow that was replaced has no entry any more, and its outcome is dropped.
  if (auto it = flows_.find(id); it != flows_.end()) it->second->status = std::move(st);
}

std::optional<SignInFlows::Status> SignInFlows::Poll(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return std::nullopt;
  return it->second->status;
}

void SignInFlows::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = flows_.find(id); it != flows_.end()) it->second->ctx.Cancel();
}

}  // namespace vellumark::oauth
