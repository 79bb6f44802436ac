// The one window of the program: a webview showing the embedded interface through the
// "app" URI scheme.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "desktop/shell/dispatch.h"

namespace vellumark::shell {

// The scheme and origin under which the interface is loaded.
inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://localhost";

struct WindowOptions {
  std::string title;
  int width = 1240;
  int height = 820;
  int min_width = 960;
  int min_height = 640;
  GdkRGBA background = {15 / 255.0f, 17 / 255.0f, 21 / 255.0f, 1.0f};
  std::string start_path = "/";
  // Asked when the user closes the window (the title bar, Ctrl+W): true when it took
  // care of it (the program quits), false to hide the window as usual. Empty: hide.
  std::function<bool()> on_close;
  // Ctrl+Q anywhere in the window.
  std::function<void()> on_quit;
};

// Registers the "app" scheme on the default web context, answered by `dispatcher`
// (which must outlive every webview). Call once, before the first load.
void RegisterAppScheme(Dispatcher* dispatcher);

// An application window holding a webview. Closing the window hides it (unless
// `on_close` decides otherwise); it is never destroyed while the application runs.
// Every method runs on the UI thread.
class Window {
 public:
  // Creates the window (not shown) and starts loading the start page.
  Window(GtkApplication* app, const WindowOptions& options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows, un-minimises and focuses the window.
  void Show();
  void Hide();
  bool IsVisible() const;
  bool IsFocused() const;
  // The tray's left click: hides a visible, focused window; shows any other.
  void Toggle();

  GtkWindow* gtk() const { return window_; }

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
  std::function<bool()> on_close_;
  std::function<void()> on_quit_;
};

}  // namespace vellumark::shell
