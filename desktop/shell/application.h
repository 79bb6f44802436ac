// The desktop application: one GtkApplication per user session and database, its run
// loop, and running work on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "base/error.h"

namespace vellumark::shell {

// A GtkApplication that is unique on the session bus under its id: a second start with
// the same id does not run, but activates the first one (which shows its window).
// All methods run on the UI thread (the one that constructed it).
class Application {
 public:
  // `id` must be a valid application id; `name` is the user-visible application name.
  Application(const std::string& id, const std::string& name);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers on the session bus and initialises GTK. Returns true when this process
  // is the primary instance; false when another instance runs, in which case it has
  // been asked to show its window and this process should end.
  // "shell: register application: ..." when registration fails.
  base::Result<bool> Register();

  // Called on every activation: the first run of the loop and each later start of a
  // second instance.
  void OnActivate(std::function<void()> fn) { on_activate_ = std::move(fn); }

  // Runs the event loop until Quit; returns the loop's exit status.
  int Run();
  // Ends the event loop (on the UI thread, from any thread).
  void Quit();

  GtkApplication* gtk() const { return app_; }

 private:
  GtkApplication* app_;
  std::function<void()> on_activate_;
  gulong activate_handler_ = 0;
};

// The application id for a state database: the base id for the default database, and
// the base id with a suffix derived from the path when VL_STATE chose another one, so
// instances on different databases do not stand in for each other.
std::string ApplicationID(std::string_view base_id, bool custom_state_path,
                          std::string_view state_path);

// Runs `fn` on the UI thread (the owner of the default main context) and waits for it
// to return; runs it at once when called on that thread. The loop must be running.
void RunOnUI(std::function<void()> fn);
// Queues `fn` to run on the UI thread and returns at once (also on the UI thread).
void PostToUI(std::function<void()> fn);

}  // namespace vellumark::shell
