// Runs the asset handler for a GLib main loop without ever blocking it.
#pragma once

#include <functional>
#include <memory>

#include <glib.h>

#include "desktop/internal/clientapi/http.h"
#include "desktop/shell/assets.h"

namespace vellumark::shell {

// Hands requests to an `AssetHandler`: files from memory are answered at once; local
// API requests run on worker threads (each in parallel with the others) and their
// replies are delivered on the thread of `context`, the only thread that may answer
// the webview or the HTTP server.
//
// Dispatch must be called on the thread that runs `context`. The destructor waits for
// API requests still running; their replies are then dropped.
class Dispatcher {
 public:
  using Done = std::function<void(clientapi::Response)>;

  struct Options {
    // Logs "METHOD /path STATUS" for every request (never bodies or queries).
    bool log_requests = false;
  };

  // `assets` must outlive the dispatcher. `context` nullptr means the default one.
  Dispatcher(const AssetHandler* assets, GMainContext* context, Options options);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Serves one request; `done` runs on the context's thread, either before Dispatch
  // returns or later from the main loop.
  void Dispatch(clientapi::Request request, Done done);

 private:
  struct Job;
  static void RunJob(gpointer job, gpointer self);

  const AssetHandler* assets_;
  GMainContext* context_;
  Options options_;
  GThreadPool* pool_ = nullptr;
};

// True when the environment asks for request logging (VL_LOG_REQUESTS=1).
bool RequestLoggingFromEnv();

}  // namespace vellumark::shell
