// The tray icon: a StatusNotifierItem with a com.canonical.dbusmenu menu, exported on
// the session bus (no GTK 4 tray library exists).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "base/error.h"
#include "desktop/shell/icon.h"

namespace vellumark::shell {

struct TrayOptions {
  std::string id;       // stable identifier of the application
  std::string title;    // the item's title
  std::string tooltip;  // tooltip title
  std::string icon_name;
  std::vector<Pixmap> icon;
};

// One entry of the tray menu. A separator has no label and no action.
struct TrayMenuItem {
  std::string label;  // shown as written (underscores are not mnemonics)
  std::function<void()> on_click;
  bool separator = false;

  static TrayMenuItem Separator() { return {"", nullptr, true}; }
};

// Exports the item on `bus` under "org.kde.StatusNotifierItem-<pid>-<n>" and registers
// it with every StatusNotifierWatcher that appears. Callbacks (left click, menu
// entries) run on the UI thread after the D-Bus call that caused them was answered.
// Create, use and destroy on the UI thread.
class Tray {
 public:
  static base::Result<std::unique_ptr<Tray>> Create(GDBusConnection* bus, TrayOptions options,
                                                    std::vector<TrayMenuItem> menu,
                                                    std::function<void()> on_activate);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The well-known bus name of the item.
  const std::string& BusName() const { return bus_name_; }

  void SetTooltip(std::string tooltip);
  // Gives the menu's entries new labels, in order (separators are skipped; missing
  // labels stay), and tells hosts that the menu changed (another interface language).
  void SetLabels(const std::vector<std::string>& labels);

 private:
  Tray() = default;

  static void OnItemCall(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer self);
  static GVariant* OnItemProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* property, GError** error, gpointer self);
  static void OnMenuCall(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer self);
  static GVariant* OnMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* property, GError** error, gpointer self);

  GVariant* IconPixmapVariant() const;
  GVariant* MenuItemVariant(int id) const;
  void RegisterWithWatcher();

  GDBusConnection* bus_ = nullptr;
  TrayOptions options_;
  std::vector<TrayMenuItem> menu_;
  std::function<void()> on_activate_;
  std::string bus_name_;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  guint revision_ = 1;
};

// True when a StatusNotifier host can show the item: a watcher owns
// "org.kde.StatusNotifierWatcher" and does not deny having a host.
bool StatusNotifierHostPresent(GDBusConnection* bus);

}  // namespace vellumark::shell
