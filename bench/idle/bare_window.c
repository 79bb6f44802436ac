// A bare WebKitGTK window for comparison with the desktop program: one GTK window with
// one web view showing the built interface from a folder, served through a URI scheme
// of the same kind as the program's, and nothing else (no local API, no state, no
// tray). The page's own requests to the local API fail; what is measured is the cost of
// the toolkit, the web engine and the interface's page.
//   vl_bare_window <folder with index.html> [title]
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit/webkit.h>

static const char* root;

static const char* MimeOf(const char* path) {
  const char* dot = strrchr(path, '.');
  if (dot == NULL) return "application/octet-stream";
  if (strcmp(dot, ".html") == 0) return "text/html";
  if (strcmp(dot, ".js") == 0 || strcmp(dot, ".mjs") == 0) return "text/javascript";
  if (strcmp(dot, ".css") == 0) return "text/css";
  if (strcmp(dot, ".svg") == 0) return "image/svg+xml";
  if (strcmp(dot, ".png") == 0) return "image/png";
  if (strcmp(dot, ".woff2") == 0) return "font/woff2";
  if (strcmp(dot, ".json") == 0) return "application/json";
  return "application/octet-stream";
}

static void Serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0 || strcmp(path, "") == 0) path = "/index.html";
  GError* err = NULL;
  if (strstr(path, "..") != NULL) {
    err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  char* file = g_build_filename(root, path, NULL);
  char* data = NULL;
  gsize size = 0;
  // A path of the interface's own routes (no file of that name) gets the page.
  if (!g_file_get_contents(file, &data, &size, NULL)) {
    g_free(file);
    file = g_build_filename(root, "index.html", NULL);
    path = "/index.html";
    if (!g_file_get_contents(file, &data, &size, &err)) {
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      g_free(file);
      return;
    }
  }
  GInputStream* in = g_memory_input_stream_new_from_data(data, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, in, (gint64)size, MimeOf(path));
  g_object_unref(in);
  g_free(file);
}

static void Activate(GtkApplication* app, gpointer title) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");
  webkit_web_context_register_uri_scheme(context, "app", Serve, NULL, NULL);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, (const char*)title);
  gtk_window_set_default_size(window, 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(window, view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
  gtk_window_present(window);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: %s <folder with index.html> [title]\n", argv[0]);
    return 2;
  }
  root = argv[1];
  const char* title = argc > 2 ? argv[2] : "Bare";
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(Activate), (gpointer)title);
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
