// A secret service that never answers: it owns org.freedesktop.secrets on the
// session bus and drops every call made to it, as a hung keyring daemon does.
// Prints "owned" once the name is ours and "first call <ms>" when the first
// call arrives; runs until it is killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    // The first call's wall-clock time, in milliseconds since the epoch.
    static gint first = 0;
    if (g_atomic_int_compare_and_exchange(&first, 0, 1)) {
      std::printf("first call %lld\n", static_cast<long long>(g_get_real_time() / 1000));
      std::fflush(stdout);
    }
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "silent_secrets: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("owned\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        std::fprintf(stderr, "silent_secrets: cannot own org.freedesktop.secrets\n");
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
