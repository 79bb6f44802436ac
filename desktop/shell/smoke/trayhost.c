/* A stand-in tray host for the window tests: owns org.kde.StatusNotifierWatcher on
 * the session bus, says a host is registered and accepts item registrations, until it
 * is killed. It prints "ready" once the name is owned. */
#include <gio/gio.h>
#include <stdio.h>

/* GDBus checks incoming calls against this description, so a member or argument signature not
   declared here is refused before on_call or on_get runs. */
static const char* kXML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

/* Neither declared method has an out argument, so one empty reply answers both. The name passed in
   is not recorded. */
static void on_call(GDBusConnection* c, const char* s, const char* p, const char* i,
                    const char* m, GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
  (void)c, (void)s, (void)p, (void)i, (void)m, (void)params, (void)d;
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant* on_get(GDBusConnection* c, const char* s, const char* p, const char* i,
                        const char* prop, GError** e, gpointer d) {
  (void)c, (void)s, (void)p, (void)i, (void)e, (void)d;
  if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  /* What remains is RegisteredStatusNotifierItems, which stays an empty list even after
     registrations because on_call keeps nothing. */
  return g_variant_new_strv(NULL, 0);
}

/* Called from the main loop once the bus grants the name. While another process owns it, the
   request stays queued and nothing is printed. */
static void on_acquired(GDBusConnection* c, const char* name, gpointer d) {
  (void)c, (void)name, (void)d;
  printf("ready\n");
  /* Stdout to a pipe is block buffered, so without the flush a waiting reader would not see the
     line while this process runs. */
  fflush(stdout);
}

int main(void) {
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "trayhost: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
  /* The object goes up before the name is requested, so a client that reacts to the new owner
     already finds it there. */
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                         &vtable, NULL, NULL, &error)) {
    fprintf(stderr, "trayhost: %s\n", error->message);
    return 1;
  }
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_acquired, NULL, NULL, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
