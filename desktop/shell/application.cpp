/*
 * Wraps a GtkApplication so that one process per application id is primary, and carries work from
 * other threads to the default main context. `Register` decides which process is primary and comes
 * before `Run`; `Quit` and `RunOnUI` both hand their work over through `PostToUI`.
 */
#include "desktop/shell/application.h"

#include <future>

#include "base/format.h"

namespace vellumark::shell {
namespace {

struct Call {
  std::function<void()> fn;
};

gboolean RunCall(gpointer data) {
  static_cast<Call*>(data)->fn();
  // Makes the source one-shot; GLib then frees the `Call` through `DeleteCall`.
  return G_SOURCE_REMOVE;
}

void DeleteCall(gpointer data) { delete static_cast<Call*>(data); }

}  // namespace

Application::Application(const std::string& id, const std::string& name)
    : app_(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
  g_set_application_name(name.c_str());
  activate_handler_ =
      g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* a = static_cast<Application*>(self);
                         if (a->on_activate_) a->on_activate_();
                       }),
                       this);
}

Application::~Application() {
  // Other references may keep the GtkApplication alive, and its signal would then reach a
  // destroyed `this`.
  g_signal_handler_disconnect(app_, activate_handler_);
  g_object_unref(app_);
}

base::Result<bool> Application::Register() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    base::Error err = base::Errorf("shell: register application: %s", error->message);
    g_error_free(error);
    return base::Fail(err);
  }
  // Another process already owns the id: ask it to activate, and return false so that the caller
  // ends.
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    g_application_activate(G_APPLICATION(app_));
    return false;
  }
  return true;
}

int Application::Run() { return g_application_run(G_APPLICATION(app_), 0, nullptr); }

void Application::Quit() {
  GApplication* app = G_APPLICATION(app_);
  PostToUI([app] { g_application_quit(app); });
}

std::string ApplicationID(std::string_view base_id, bool custom_state_path,
                          std::string_view state_path) {
  if (!custom_state_path) return std::string(base_id);
  // An id element may not start with a digit; "db" keeps the hex suffix valid.
  gchar* sum = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(state_path.data()), state_path.size());
  std::string id = base_id.empty() ? std::string() : std::string(base_id);
  // Sixteen hex digits of the path's hash, so "net.vellumark.Desktop" becomes
  // "net.vellumark.Desktop.db" plus 16 digits, and the same path text gives the same id.
  id += ".db" + std::string(sum, 16);
  g_free(sum);
  return id;
}

void RunOnUI(std::function<void()> fn) {
  GMainContext* ui = g_main_context_default();
  // On the thread running the loop, waiting for a queued call would deadlock, so `fn` runs
  // directly.
  if (g_main_context_is_owner(ui)) {
    fn();
    return;
  }
  std::promise<void> finished;
  std::future<void> wait = finished.get_future();
  // Capturing by reference relies on `wait.get()` holding this frame until `fn` has returned.
  PostToUI([&] {
    fn();
    finished.set_value();
  });
  wait.get();
}

void PostToUI(std::function<void()> fn) {
  // An idle source is always deferred, even on the UI thread itself, so a D-Bus
  // method can reply before the action it asked for runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunCall, new Call{std::move(fn)}, DeleteCall);
}

}  // namespace vellumark::shell
