/*
 * Publishes two D-Bus objects, one for the icon and one for its menu, and answers hosts from the
 * options and entries held in the Tray. Create exports both objects, then requests a bus name and
 * watches for the watcher, whose appearance triggers the registration. From then on hosts drive
 * the traffic: they read properties and layouts, and their clicks are answered first and then
 * passed to PostToUI. Changes go the other way, as the setters store the new text and emit a
 * signal that makes hosts read again. The static handlers get the Tray as a raw pointer, so the
 * registrations must end before it is freed.
 */
#include "desktop/shell/tray.h"

#include <atomic>

#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "desktop/shell/application.h"

namespace vellumark::shell {
namespace {

// Serves both as the bus name to call and as the interface name of the watcher's methods and
// properties.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the two stay in step through this
// constant.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus refuses members that are not declared here and checks replies against these types. A
// property added here also needs a branch in OnItemProperty that returns exactly the declared
// type.
constexpr const char* kItemXML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The handlers must match these signatures: OnMenuCall unpacks its arguments and builds its
// replies by them. Of the signals, LayoutUpdated is the one this code emits, from SetLabels.
constexpr const char* kMenuXML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ia{s})" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

GDBusNodeInfo* NodeInfo(const char* xml) {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
  // g_error aborts the process, so callers get a non-null result and need no check. The XML is a
  // constant of this program, which makes a parse failure a programming error and not a runtime
  // condition.
  if (info == nullptr) g_error("tray: bad introspection data: %s", error->message);
  return info;
}

GDBusNodeInfo* ItemInfo() {
  // Parsed on the first call and kept for the life of the process, so several trays share one
  // description.
  static GDBusNodeInfo* info = NodeInfo(kItemXML);
  return info;
}

GDBusNodeInfo* MenuInfo() {
  static GDBusNodeInfo* info = NodeInfo(kMenuXML);
  return info;
}

// The element type is given explicitly because an empty array has no element to infer it from. The
// result is floating, and the container or reply it is put into takes it over.
GVariant* EmptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A menu label as dbusmenu reads it: "_" starts a mnemonic, "__" is a literal one.
std::string MenuLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    // Doubles each underscore: "save_as" becomes "save__as", which a host shows as "save_as" with
    // no mnemonic on the "a".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Incremented before use, so the first tray of process 1234 is named
// "org.kde.StatusNotifierItem-1234-1" and a second one ends in "-2". This keeps the names of trays
// in one process apart.
std::atomic<int> item_counter{0};

}  // namespace

// Builds the tray in an order that matters: both objects are exported before the name is requested
// and the watcher is told, so a host that reacts at once finds something to read. An early return
// destroys the partly built Tray, and the destructor skips the steps whose id is still 0.
base::Result<std::unique_ptr<Tray>> Tray::Create(GDBusConnection* bus, TrayOptions options,
                                                 std::vector<TrayMenuItem> menu,
                                                 std::function<void()> on_activate) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  tray->options_ = std::move(options);
  tray->menu_ = std::move(menu);
  tray->on_activate_ = std::move(on_activate);
  tray->bus_name_ =
      base::Sprintf("org.kde.StatusNotifierItem-%d-%d", static_cast<int>(getpid()), ++item_counter);

  // The null third member is the property setter. None is needed, as the properties in both
  // descriptions are read-only.
  static const GDBusInterfaceVTable item_vtable = {
      &Tray::OnItemCall, &Tray::OnItemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {
      &Tray::OnMenuCall, &Tray::OnMenuProperty, nullptr, {}};
  GError* error = nullptr;
  // tray.get() is handed out as callback data. It stays valid when the unique_ptr is returned,
  // because moving the pointer does not move the object.
  tray->item_registration_ = g_dbus_connection_register_object(
      bus, kItemPath, ItemInfo()->interfaces[0], &item_vtable, tray.get(), nullptr, &error);
  // An id of 0 means failure, and error is then set. Its text is copied into the result before the
  // GError is freed.
  if (tray->item_registration_ == 0) {
    base::Error err = base::Errorf("shell: export tray item: %s", error->message);
    g_error_free(error);
    return base::Fail(err);
  }
  tray->menu_registration_ = g_dbus_connection_register_object(
      bus, kMenuPath, MenuInfo()->interfaces[0], &menu_vtable, tray.get(), nullptr, &error);
  if (tray->menu_registration_ == 0) {
    base::Error err = base::Errorf("shell: export tray menu: %s", error->message);
    g_error_free(error);
    return base::Fail(err);
  }
  tray->own_id_ =
      g_bus_own_name_on_connection(bus, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  // The callback runs if the watcher already exists and again whenever it reappears, so a
  // restarted desktop panel gets the item registered anew. There is no handler for its
  // disappearance, since nothing has to be undone then.
  tray->watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        static_cast<Tray*>(self)->RegisterWithWatcher();
      },
      nullptr, tray.get(), nullptr);
  return tray;
}

// Undoes Create in reverse. The watch goes first so that no new registration starts during
// teardown, and the connection is released last because the calls before it still use it. An id of
// 0 marks a step that was not reached.
Tray::~Tray() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (menu_registration_ != 0) g_dbus_connection_unregister_object(bus_, menu_registration_);
  if (item_registration_ != 0) g_dbus_connection_unregister_object(bus_, item_registration_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

// The new text is stored before the signal goes out, because NewToolTip carries no value and hosts
// answer it by reading the ToolTip property again.
void Tray::SetTooltip(std::string tooltip) {
  options_.tooltip = std::move(tooltip);
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                "NewToolTip", nullptr, nullptr);
}

// Walks menu and labels with separate positions. With the menu Open, separator, Quit and the
// labels "A", "B", Open gets "A", the separator uses up no label and Quit gets "B". Surplus labels
// are ignored.
void Tray::SetLabels(const std::vector<std::string>& labels) {
  size_t next = 0;
  bool changed = false;
  for (TrayMenuItem& item : menu_) {
    if (item.separator) continue;
    if (next >= labels.size()) break;
    if (item.label != labels[next]) {
      item.label = labels[next];
      changed = true;
    }
    ++next;
  }
  // With identical labels the revision stays as it is and hosts are not made to reload the menu.
  if (!changed) return;
  // Raised before the signal, so the number announced is the one GetLayout returns afterwards. The
  // first real change moves it from 1 to 2. The parent id 0 in the signal is the root, which marks
  // the whole menu as changed.
  ++revision_;
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

// Sends the registration without waiting for the reply. The completion callback gets no pointer to
// the Tray, so a reply that arrives after its destruction touches none of its members.
void Tray::RegisterWithWatcher() {
  // The watcher needs our unique or well-known name; the well-known one survives a
  // host restart better, as hosts look it up again.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A failed registration is logged and not retried here. The next attempt comes when the
        // watcher name appears again.
        if (reply == nullptr) {
          base::Logf("shell: register tray item: %s", error->message);
          g_error_free(error);
          return;
        }
        g_variant_unref(reply);
      },
      nullptr);
}

// Packs the icon sizes as (width, height, bytes) tuples. Without any pixmaps the result is still a
// valid empty array, because the builder was given its full type.
GVariant* Tray::IconPixmapVariant() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& p : options_.icon) {
    // The pixel data is copied into the variant, so the reply does not depend on options_ staying
    // unchanged. The 1 is the element size in bytes.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    // The "@" inserts the ready-made byte array as it is, and the tuple takes over its floating
    // reference.
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

void Tray::OnItemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<Tray*>(self_ptr);
  // Answered before anything else happens, so the host does not wait for the program's reaction.
  // The empty reply fits every method of the item interface, since none of them has an out
  // argument.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_strcmp0(method, "Activate") == 0 && self->on_activate_) {
    PostToUI(self->on_activate_);
  }
  // SecondaryActivate, ContextMenu (hosts show the exported menu themselves), Scroll
  // and ProvideXdgActivationToken need nothing from this program.
}

// Returns a new value for GDBus to send, or null with error set for an unknown name. The type
// returned for each name must be the one declared in kItemXML.
GVariant* Tray::OnItemProperty(GDBusConnection*, const char*, const char*, const char*,
                               const char* property, GError** error, gpointer self_ptr) {
  auto* self = static_cast<Tray*>(self_ptr);
  std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(self->options_.id.c_str());
  if (p == "Title") return g_variant_new_string(self->options_.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath") return g_variant_new_string("");
  if (p == "IconName") return g_variant_new_string(self->options_.icon_name.c_str());
  if (p == "IconPixmap") return self->IconPixmapVariant();
  if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return EmptyPixmaps();
  if (p == "ToolTip") {
    // The four fields are icon name, icon pixmaps, title and body text. Only the title is filled
    // in, with the text that SetTooltip replaces.
    return g_variant_new("(s@a(iiay)ss)", "", EmptyPixmaps(), self->options_.tooltip.c_str(), "");
  }
  // False tells hosts that a left click should call Activate and not open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Menu ids: 0 is the root, entry i of the menu is id i + 1.
GVariant* Tray::MenuItemVariant(int id) const {
  // Builds the (id, properties, children) node that dbusmenu uses for layouts. The id must lie
  // between 0 and the number of entries: callers check this first, as the index into menu_ below
  // is not checked here. The result is floating.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    for (size_t i = 0; i < menu_.size(); ++i) {
      // The recursion ends after one level, because an entry's id is at least 1 and takes the
      // other branch, which adds no children.
      g_variant_builder_add(&children, "v", MenuItemVariant(static_cast<int>(i) + 1));
    }
  } else {
    const TrayMenuItem& item = menu_[static_cast<size_t>(id) - 1];
    if (item.separator) {
      // A separator carries just its type. Label, enabled and visible are left to the protocol's
      // defaults.
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(MenuLabel(item.label).c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, g_variant_builder_end(&props),
                       g_variant_builder_end(&children));
}

// Dispatches on the method name, and each branch must answer the invocation exactly once. Calls
// that cause a click are answered before the action is posted.
void Tray::OnMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<Tray*>(self_ptr);
  std::string_view m = method;
  // Id 0, the root, counts as valid, hence "<=": with three entries the ids 0 to 3 pass. The sign
  // is tested first because the cast would turn a negative id into a huge number.
  auto valid = [&](int id) { return id >= 0 && static_cast<size_t>(id) <= self->menu_.size(); };
  auto item_props = [&](int id) {
    // The properties of an item are the a{sv} of its layout node.
    GVariant* node = self->MenuItemVariant(id);
    GVariant* props = g_variant_get_child_value(node, 1);
    // The node is floating, so it is first turned into an owned reference and then released. The
    // child taken from it holds its own reference and survives this.
    g_variant_unref(g_variant_ref_sink(node));
    return props;
  };
  // Ignores the root, unknown ids and entries without an action, such as those made by
  // TrayMenuItem::Separator().
  auto click = [&](int id) {
    if (id < 1 || !valid(id)) return;
    const TrayMenuItem& item = self->menu_[static_cast<size_t>(id) - 1];
    if (item.on_click) PostToUI(item.on_click);
  };

  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    // The null target skips the list of property names, so the reply is not filtered by it.
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (!valid(parent)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", parent);
      return;
    }
    // For parent 0 this is the root with all its entries, and for an entry's id a node without
    // children. The revision lets a host match the layout to a LayoutUpdated signal.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", self->revision_, self->MenuItemVariant(parent)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out without an error: with three entries, a request for 1 and 99 gets
      // a reply for 1 alone.
      if (valid(id)) g_variant_builder_add(&out, "(i@a{sv})", id, item_props(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (valid(id)) {
      GVariant* props = item_props(id);
      // The lookup returns the value with a reference of its own, or null if the item lacks the
      // property, so props can be released right after it.
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
    }
    // An unknown id and a missing property both end here. Asking a separator for its label is one
    // such case.
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s of item %d", name, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The reply tuple took its own reference to the value, so the one from the lookup is released
    // here.
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Other event types are acknowledged and dropped. An unknown id gets the same empty reply,
    // because click filters it out.
    if (g_strcmp0(event, "clicked") == 0) click(id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are collected so that the reply, including the list of bad ids, goes out before any
    // action is posted.
    std::vector<int> clicked;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      // With three entries, the events (2, clicked), (9, clicked) and (1, hovered) give the error
      // list [9] and one click on 2. A click on the root passes this check and is dropped later by
      // click.
      if (!valid(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked.push_back(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (int c : clicked) click(c);
  } else if (m == "AboutToShow") {
    // Nothing has to be refreshed when the menu opens, as label changes are announced by SetLabels
    // at the time they happen.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

// These values are the same for every tray, so the Tray pointer is not used. As in OnItemProperty,
// null goes together with a set error.
GVariant* Tray::OnMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                               const char* property, GError** error, gpointer) {
  std::string_view p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Asks in two steps and blocks the caller, for up to 5000 ms in each. The first question goes to
// the bus itself and must come first: the second one counts an error as "yes", so without it a
// missing watcher would pass for a present host.
bool StatusNotifierHostPresent(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  // If the bus does not answer, or answers with a type other than "(b)", no host is assumed.
  if (owner == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(owner, "(b)", &has_owner);
  g_variant_unref(owner);
  if (!has_owner) return false;

  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    // A watcher that cannot say is trusted to have a host.
    g_error_free(error);
    return true;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Only an explicit FALSE denies the host, and a value of another type counts as present. The
  // type test comes first because g_variant_get_boolean may be called on booleans only.
  bool registered =
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

}  // namespace vellumark::shell
