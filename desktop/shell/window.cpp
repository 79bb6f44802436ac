/*
 * Shows the interface in a GTK window with a WebKit view and answers the view's "app" requests
 * inside the process. HandleScheme turns such a request into a clientapi::Request and hands it to
 * the dispatcher, whose callback sends the response back through Finish. DecidePolicy judges
 * navigations before they happen. RegisterAppScheme has to run before a Window is constructed,
 * because the constructor already loads the start page. Closing, Ctrl+W and Ctrl+Q lead to the
 * callbacks given in the options.
 */
#include "desktop/shell/window.h"

#include <libsoup/soup.h>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/shell/body_pump.h"
#include "desktop/shell/navigation.h"

namespace vellumark::shell {
namespace {

// Reads the (already buffered) request body, up to just past `limit` bytes (the route
// refuses a longer one). Must run on the UI thread.
std::string ReadBody(WebKitURISchemeRequest* request, size_t limit) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (in == nullptr) return body;
  char buf[64 * 1024];
  // The size is checked before each read, so the result can exceed the limit by up to one buffer.
  // With a limit of 100, a first read of 65536 bytes is kept whole and ends the loop, and the
  // route sees a body that is too long.
  while (body.size() <= limit) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    // 0 is the end of the body and -1 an error; both end the loop and keep what was read so far.
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

void Finish(WebKitURISchemeRequest* request, const clientapi::Response& response) {
  // g_bytes_new copies the body, so WebKit can read the stream after `response` is gone.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                        soup_status_get_phrase(response.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // Appended, not replaced, so a header name that occurs twice keeps both values.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  std::string type = response.Header("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(reply, type.c_str());
  // Takes ownership of the headers. Without them the page would see no Content-Type.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void HandleScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* dispatcher = static_cast<Dispatcher*>(data);
  clientapi::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  GError* error = nullptr;
  // The path is percent-decoded but the query stays encoded. "/a%20b?q=x%26y" gives the path "/a
  // b" and the query "q=x%26y"; decoded here, the %26 would become a "&" that splits the
  // parameter.
  GUri* uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, &error);
  if (uri == nullptr) {
    Finish(request, clientapi::WriteText(400, "400 bad request"));
    g_error_free(error);
    return;
  }
  req.path = g_uri_get_path(uri);
  if (req.path.empty()) req.path = "/";
  if (const char* q = g_uri_get_query(uri)) req.query = q;
  g_uri_unref(uri);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers.emplace_back(name, value);
  }
  // Stays null for a buffered body. The request and the response callback share the pipe, so it
  // lives until both have let go.
  std::shared_ptr<cloudapi::BodyPipe> pipe;
  if (clientapi::TakesBodyStream(req.method, req.path)) {
    pipe = PumpBody(webkit_uri_scheme_request_get_http_body(request), nullptr);
    req.bodyStream = pipe;
  } else {
    req.body = ReadBody(request, clientapi::MaxBodyBytes(req.method, req.path));
  }
  // The response may come after this handler has returned, so the request is kept alive here and
  // released in the callback, once it has been answered.
  g_object_ref(request);
  dispatcher->Dispatch(std::move(req), [request, pipe](clientapi::Response response) {
    if (pipe) pipe->Abandon();
    Finish(request, response);
    g_object_unref(request);
  });
}

// Keeps the window on the interface: a link the user clicked to anywhere else opens in
// the desktop's default application instead of replacing the interface; a page that
// navigates on its own goes nowhere.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  // FALSE leaves the decision to WebKit's default handling; TRUE means it was made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Both conditions are needed, because a script can set off a link click without the user doing
  // anything.
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  switch (DecideNavigation(uri != nullptr ? uri : "",
                           type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, clicked)) {
    case Navigation::Load:
      return FALSE;
    case Navigation::OpenOutside:
      webkit_policy_decision_ignore(decision);
      g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
      return TRUE;
    case Navigation::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void RegisterAppScheme(Dispatcher* dispatcher) {
  WebKitWebContext* context = webkit_web_context_get_default();
  // Secure, so the page is a secure context; never "local", which breaks fetch.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  // The scheme keeps the bare pointer, and with no destroy function given the dispatcher stays its
  // caller's to free.
  webkit_web_context_register_uri_scheme(context, kScheme, HandleScheme, dispatcher, nullptr);
}

Window::Window(GtkApplication* app, const WindowOptions& options)
    : on_close_(options.on_close), on_quit_(options.on_quit) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, options.width, options.height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), options.min_width, options.min_height);
  gtk_window_set_hide_on_close(window_, TRUE);

  GtkCssProvider* css = gtk_css_provider_new();
  // Channels go from 0..1 to 0..255, and adding 0.5 rounds to the nearest value: 15/255 gives
  // 15.5, cut to 15. Without it a float just under 15 would become 14.
  std::string rule = base::Sprintf("window.vl-main { background-color: rgb(%d, %d, %d); }",
                                   static_cast<int>(options.background.red * 255 + 0.5),
                                   static_cast<int>(options.background.green * 255 + 0.5),
                                   static_cast<int>(options.background.blue * 255 + 0.5));
  gtk_css_provider_load_from_data(css, rule.c_str(), -1);
  // The provider applies to the whole display, so the rule is tied to the class vl-main, which
  // this window alone is given here.
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)),
                                             GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_add_css_class(GTK_WIDGET(window_), "vl-main");

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_web_view_set_background_color(view_, &options.background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        // The view outlives its web process, and reloading starts a new one; without it the window
        // would keep a dead page.
        base::Logf("shell: web process ended (reason %d); reloading", static_cast<int>(reason));
        webkit_web_view_reload(view);
      }),
      nullptr);
  gtk_window_set_child(window_, GTK_WIDGET(view_));

  // Closing asks first: without a tray icon to come back through, it quits.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     auto* w = static_cast<Window*>(self);
                     // TRUE stops GTK's own handling. FALSE, also the result without a callback,
                     // lets hide-on-close hide the window. The handler keeps a bare `this`, so the
                     // Window has to stay where it is while the GTK window lives.
                     return w->on_close_ && w->on_close_() ? TRUE : FALSE;
                   }),
                   this);
  // Ctrl+Q quits and Ctrl+W closes, caught before the webview sees the keys.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_MANAGED);
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>q"),
                       gtk_callback_action_new(
                           +[](GtkWidget*, GVariant*, gpointer self) -> gboolean {
                             auto* w = static_cast<Window*>(self);
                             if (w->on_quit_) w->on_quit_();
                             // The key counts as handled even without a callback, so the page does
                             // not get it.
                             return TRUE;
                           },
                           this, nullptr)));
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>w"),
                       gtk_callback_action_new(
                           +[](GtkWidget* widget, GVariant*, gpointer) -> gboolean {
                             // This emits close-request, so Ctrl+W asks on_close_ just like the
                             // title bar does.
                             gtk_window_close(GTK_WINDOW(widget));
                             return TRUE;
                           },
                           nullptr, nullptr)));
  gtk_widget_add_controller(GTK_WIDGET(window_), keys);

  webkit_web_view_load_uri(view_, (std::string(kOrigin) + options.start_path).c_str());
}

void Window::Show() {
  gtk_window_unminimize(window_);
  gtk_window_present(window_);
}

void Window::Hide() { gtk_widget_set_visible(GTK_WIDGET(window_), FALSE); }

bool Window::IsVisible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool Window::IsFocused() const { return gtk_window_is_active(window_); }

void Window::Toggle() {
  // A visible window behind another, or a minimised one, is not active, so it is brought forward
  // and not hidden.
  if (IsVisible() && IsFocused()) {
    Hide();
  } else {
    Show();
  }
}

}  // namespace vellumark::shell
