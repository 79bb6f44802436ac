/*
 * Splits requests by whether they may block: embedded files are answered inside Dispatch, while
 * API requests become heap-allocated jobs for a thread pool. A worker runs the handler, stores the
 * response in the job and passes the job to the main context, where the callback runs.
 */
#include "desktop/shell/dispatch.h"

#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace vellumark::shell {
namespace {

void LogRequest(const clientapi::Request& request, int status) {
  base::Logf("%s %s %d", request.method, request.path, status);
}

}  // namespace

// Owned by one stage at a time: the pool, the worker, then the main context, so its fields need no
// lock.
struct Dispatcher::Job {
  clientapi::Request request;
  Done done;
  clientapi::Response response;
  bool log = false;
};

Dispatcher::Dispatcher(const AssetHandler* assets, GMainContext* context, Options options)
    : assets_(assets),
      context_(context != nullptr ? g_main_context_ref(context) : nullptr),
      options_(options) {
  // Unlimited threads: a request may block for a long time (a key derivation, a
  // session being built), and must not hold up the ones behind it. Idle threads are
  // reused.
  pool_ = g_thread_pool_new(&Dispatcher::RunJob, this, -1, FALSE, nullptr);
}

Dispatcher::~Dispatcher() {
  // FALSE lets queued jobs finish and TRUE waits for them. This must precede the unref, because
  // workers still use `context_`.
  g_thread_pool_free(pool_, FALSE, TRUE);
  if (context_ != nullptr) g_main_context_unref(context_);
}

void Dispatcher::Dispatch(clientapi::Request request, Done done) {
  if (!AssetHandler::GoesToAPI(request)) {
    clientapi::Response response = assets_->Serve(request);
    if (options_.log_requests) LogRequest(request, response.status);
    done(std::move(response));
    return;
  }
  auto* job = new Job{std::move(request), std::move(done), {}, options_.log_requests};
  g_thread_pool_push(pool_, job, nullptr);
}

void Dispatcher::RunJob(gpointer data, gpointer self_ptr) {
  auto* self = static_cast<Dispatcher*>(self_ptr);
  auto* job = static_cast<Job*>(data);
  job->response = self->assets_->Serve(job->request);
  if (job->log) LogRequest(job->request, job->response.status);
  // The destroy callback frees the job, after `done` has taken the response.
  g_main_context_invoke_full(
      self->context_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done(std::move(j->response));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
}

bool RequestLoggingFromEnv() {
  const char* v = std::getenv("VL_LOG_REQUESTS");
  // Only the exact value "1" counts; "true" leaves logging off.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace vellumark::shell
