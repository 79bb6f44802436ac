/*
 * Runs the tray on a private dbus-daemon started for each bus test, and checks the menu texts and
 * the start-hidden decision without a bus. The fixture holds two connections: the tray lives on
 * one, and the tests play the desktop on the other. Both are served by the default main context of
 * the test thread, so a test has to keep iterating it, through Call or Until, for either side to
 * move on. The tray's callbacks bump counters that the tests wait on. Each bus test calls
 * CreateTray itself, because one of them needs a watcher on the bus first.
 */
#include "desktop/shell/tray.h"

#include <atomic>
#include <string>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing.h"
#include "desktop/shell/icon.h"
#include "desktop/shell/starthidden.h"
#include "desktop/shell/traymenu.h"

namespace vellumark::shell {
namespace {

// A private session bus for one test, with a client connection to it.
class TrayTest : public ::testing::Test {
 protected:
  // A failing ASSERT returns early from here, yet GoogleTest still runs TearDown, which therefore
  // checks what was created before releasing it.
  void SetUp() override {
    // A private dbus-daemon of our own (spawned, not forked from this process, so no
    // copy of the test runs in it).
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the daemon as a child of this process, so that TearDown can wait
    // for it by its pid.
    ASSERT_TRUE(g_spawn_async_with_pipes(
        nullptr, const_cast<char**>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        &daemon_, nullptr, &out, nullptr, &error))
        << error->message;
    std::string address;
    // The daemon keeps its output open while it runs, so reading to the end of the stream would
    // hang. Single bytes let the loop stop right at the newline after the address.
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') address += c;
    close(out);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
    auto connect = [&]() {
      return g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    };
    conn_ = connect();
    ASSERT_NE(conn_, nullptr) << error->message;
    client_ = connect();
    ASSERT_NE(client_, nullptr) << error->message;
  }

  void TearDown() override {
    // The tray was made on conn_, so it goes first, while that connection is still open.
    tray_.reset();
    if (client_ != nullptr) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    // Passing pid 0 to kill would signal the test's own process group, so 0 stands for a daemon
    // that did not start.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
      g_spawn_close_pid(daemon_);
    }
  }

  // A failing ASSERT returns from this function alone, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null tray_.
  void CreateTray() {
    auto pixmaps = IconPixmaps(std::vector<int>{22, 48});
    ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error().Text();
    auto tray = Tray::Create(conn_,
                             {.id = "vellumark-archive",
                              .title = "Vellumark",
                              .tooltip = "Vellumark",
                              .icon_name = "vellumark",
                              .icon = std::move(*pixmaps)},
                             {{"Open Vellumark", [this] { ++opened_; }},
                              TrayMenuItem::Separator(),
                              {"Quit", [this] { ++quit_; }}},
                             [this] { ++activated_; });
    ASSERT_TRUE(tray.has_value()) << tray.error().Text();
    tray_ = std::move(*tray);
    // Wait until the name is owned.
    Until([&] { return NameHasOwner(tray_->BusName()); });
  }

  // Iterates the default main context (where the tray's callbacks run) until `done`.
  template <typename F>
  void Until(F done) {
    // Microseconds, so 30 seconds. The loop polls without blocking, because a condition may be set
    // by another thread, which would not wake the context.
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(done()) << "timed out";
  }

  bool NameHasOwner(const std::string& name) {
    GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name.c_str()));
    // GVariant stores a "b" through a gboolean pointer, which is an int, so the address of a bool
    // would not do.
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  // Calls a method from the client connection while the tray's context keeps running.
  GVariant* Call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    // The callback writes to this stack object, which holds because Call does not return before
    // `done` is set.
    struct Pending {
      GVariant* reply = nullptr;
      GError* error = nullptr;
      bool done = false;
    } pending;
    // The limit is 10000 milliseconds. When it runs out the callback gets an error, so the loop
    // below ends even without an answer.
    g_dbus_connection_call(
        client_, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* pd = static_cast<Pending*>(p);
          pd->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &pd->error);
          pd->done = true;
        },
        &pending);
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    if (pending.error != nullptr) {
      ADD_FAILURE() << method << ": " << pending.error->message;
      g_error_free(pending.error);
      // A full reference, like that of a real reply, so callers unref the result in both cases.
      return g_variant_ref_sink(g_variant_new("()"));
    }
    return pending.reply;
  }

  GVariant* ItemProperty(const char* name) {
    // The reply wraps the value in a variant. Unpacking it takes a new reference, so the reply can
    // be released here and the caller unrefs the value.
    GVariant* r =
        Call(tray_->BusName().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  GPid daemon_ = 0;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<Tray> tray_;
  int opened_ = 0;
  int quit_ = 0;
  int activated_ = 0;
};

TEST_F(TrayTest, ExportsItemPropertiesAndIcon) {
  ASSERT_NO_FATAL_FAILURE(CreateTray());
  EXPECT_THAT(tray_->BusName(),
              ::testing::MatchesRegex("org\\.kde\\.StatusNotifierItem-[0-9]+-[0-9]+"));

  GVariant* tooltip = ItemProperty("ToolTip");
  const char* title = nullptr;
  // The tooltip is a tuple of icon name, pixmaps, title and text, so child 2 is the title. "&s"
  // borrows the string, so the tuple is released after the comparison.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Vellumark");
  g_variant_unref(tooltip);

  GVariant* menu = ItemProperty("Menu");
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  g_variant_unref(menu);
  GVariant* is_menu = ItemProperty("ItemIsMenu");
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  GVariant* icon = ItemProperty("IconPixmap");
  // CreateTray asked for 22 and 48 pixels, in that order; index 1 below is the larger icon.
  ASSERT_EQ(g_variant_n_children(icon), 2u);
  gint32 w = 0, h = 0;
  GVariant* data = nullptr;
  g_variant_get_child(icon, 1, "(ii@ay)", &w, &h, &data);
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 48);
  gsize n = 0;
  const auto* px = static_cast<const guint8*>(g_variant_get_fixed_array(data, &n, 1));
  ASSERT_EQ(n, 48u * 48u * 4u);
  // ARGB: the rounded corner is transparent, the middle opaque.
  EXPECT_EQ(px[0], 0);
  // Row 24, column 24, with 48 pixels to a row and 4 bytes to a pixel: (24 * 48 + 24) * 4 = 4704,
  // that pixel's alpha byte.
  size_t middle = (24u * 48u + 24u) * 4u;
  EXPECT_EQ(px[middle], 255);
  g_variant_unref(data);
  g_variant_unref(icon);
}

TEST_F(TrayTest, MenuLayoutAndEvents) {
  ASSERT_NO_FATAL_FAILURE(CreateTray());
  const char* name = tray_->BusName().c_str();
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list puts no filter on
  // the properties.
  GVariant* layout = Call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  gchar* text = g_variant_print(layout, FALSE);
  EXPECT_THAT(text, ::testing::HasSubstr("(1, {'label': <'Open Vellumark'>"));
  EXPECT_THAT(text, ::testing::HasSubstr("(2, {'type': <'separator'>}"));
  EXPECT_THAT(text, ::testing::HasSubstr("(3, {'label': <'Quit'>"));
  g_free(text);
  g_variant_unref(layout);

  auto event = [&](int id) {
    g_variant_unref(Call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
  };
  event(1);
  Until([&] { return opened_ == 1; });
  event(2);  // the separator does nothing
  event(3);
  Until([&] { return quit_ == 1; });
  // Event 2 was sent before event 3 and Quit has run by now, so a count still at 1 shows that the
  // separator set nothing off.
  EXPECT_EQ(opened_, 1);

  g_variant_unref(Call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0)));
  Until([&] { return activated_ == 1; });

  // Another interface language: new labels (separators keep their place), a new
  // revision announced, and the entries still do what they did.
  std::atomic<int> updates = 0;
  // The handler keeps the address of the local `updates`, so the subscription has to be removed
  // before the test returns.
  guint sub = g_dbus_connection_signal_subscribe(
      client_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
          gpointer n) { ++*static_cast<std::atomic<int>*>(n); },
      &updates, nullptr);
  // Two labels for three entries: the separator takes none, so the second label goes to id 3.
  tray_->SetLabels({"Deschide Vellumark", "Ieșire"});
  Until([&] { return updates == 1; });
  tray_->SetLabels({"Deschide Vellumark", "Ieșire"});  // the same: nothing to announce
  layout = Call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  text = g_variant_print(layout, FALSE);
  EXPECT_THAT(text, ::testing::HasSubstr("(1, {'label': <'Deschide Vellumark'>"));
  EXPECT_THAT(text, ::testing::HasSubstr("(2, {'type': <'separator'>}"));
  EXPECT_THAT(text, ::testing::HasSubstr("(3, {'label': <'Ieșire'>"));
  g_free(text);
  g_variant_unref(layout);
  event(3);
  Until([&] { return quit_ == 2; });
  g_dbus_connection_signal_unsubscribe(client_, sub);
  // The GetLayout and Event round trips since the repeated SetLabels gave a second signal time to
  // arrive.
  EXPECT_EQ(updates, 1);
}

TEST_F(TrayTest, RegistersWithAWatcherAndDetectsAHost) {
  // Nobody owns the watcher's name yet, so nothing on this thread has to answer and the blocking
  // check can be called directly.
  EXPECT_FALSE(StatusNotifierHostPresent(conn_));

  // A minimal watcher on the bus, answering from the client connection.
  static const char* kXML = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface></node>)xml";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
  // What the fake watcher was told and what it answers. Its handlers run while this thread
  // iterates the context, so it needs no lock.
  struct Watcher {
    std::string registered;
    bool host = true;
  } watcher;
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
          GDBusMethodInvocation* inv, gpointer w) {
        const char* item = nullptr;
        g_variant_get(params, "(&s)", &item);
        static_cast<Watcher*>(w)->registered = item;
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
          gpointer w) -> GVariant* {
        return g_variant_new_boolean(static_cast<Watcher*>(w)->host);
      },
      nullptr,
      {}};
  // The object is exported before the name is requested, so a caller that sees the name also finds
  // the object.
  guint reg = g_dbus_connection_register_object(
      client_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &watcher, nullptr, nullptr);
  ASSERT_NE(reg, 0u);
  guint own =
      g_bus_own_name_on_connection(client_, "org.kde.StatusNotifierWatcher",
                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  Until([&] { return NameHasOwner("org.kde.StatusNotifierWatcher"); });

  // The host check is a blocking call answered by this thread's context: run it on
  // another thread.
  struct HostCheck {
    GDBusConnection* conn;
    std::atomic<bool> done{false};
    // Written before `done` is set and read after the join, so it need not be atomic.
    bool result = false;
  };
  auto present_async = [&] {
    HostCheck check{conn_};
    GThread* t = g_thread_new(
        "host-check",
        +[](gpointer p) -> gpointer {
          auto* c = static_cast<HostCheck*>(p);
          c->result = StatusNotifierHostPresent(c->conn);
          c->done = true;
          return nullptr;
        },
        &check);
    // Iterating here lets the watcher answer the worker's question. Joining at once would block
    // the very thread that has to answer.
    Until([&] { return check.done.load(); });
    g_thread_join(t);
    return check.result;
  };
  EXPECT_TRUE(present_async());
  watcher.host = false;
  EXPECT_FALSE(present_async());

  ASSERT_NO_FATAL_FAILURE(CreateTray());
  Until([&] { return watcher.registered == tray_->BusName(); });

  // The watcher's handlers point to a local variable, so the object is unregistered before the
  // test returns.
  g_bus_unown_name(own);
  g_dbus_connection_unregister_object(client_, reg);
  g_dbus_node_info_unref(info);
}

TEST(TrayTexts, InTheInterfaceLanguage) {
  const struct {
    const char* locale;
    std::vector<std::string> labels;
  } cases[] = {
      {"en", {"Open Vellumark", "Sync now", "Lock", "Quit"}},
      {"ro", {"Deschide Vellumark", "Sincronizează acum", "Blochează", "Ieșire"}},
      {"de", {"Open Vellumark", "Sync now", "Lock", "Quit"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrayTextsFor(c.locale, "Vellumark").InOrder(), c.labels) << c.locale;
  }
}

TEST(StartHidden, OnlyAProvisionedDeviceWithATrayHostStartsHidden) {
  struct Case {
    const char* name;
    base::Result<size_t> devices;
    bool host;
    bool hidden;
  } cases[] = {
      {"one device, host", size_t{1}, true, true},
      {"three devices, host", size_t{3}, true, true},
      {"first run", size_t{0}, true, false},
      {"query failed", base::Fail(base::Error::New("statedb: boom")), true, false},
      {"no tray host", size_t{1}, false, false},
  };
  for (const Case& c : cases) {
    // The row without a host expects one query as well, so StartHidden may not skip the query when
    // the host is absent.
    int calls = 0;
    bool hidden = StartHidden(
        [&]() {
          ++calls;
          return c.devices;
        },
        c.host);
    EXPECT_EQ(hidden, c.hidden) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::shell
