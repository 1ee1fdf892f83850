#include "bus/connection.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bus/gerror.h"
#include "bus/gptr.h"

namespace hushmere::bus {
namespace {

// Takes over one reference of conn.
Connection adoptConnection(GDBusConnection* conn) {
  return Connection(conn, [](GDBusConnection* c) {
    if (c) g_object_unref(c);
  });
}

}  // namespace

base::Result<Connection> ConnectAddress(const std::string& address) {
  GError* raw = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  GUniquePtr<GError> error(raw);
  if (!conn) return {nullptr, FromGError(error.get())};
  // By default GIO raises SIGTERM when the bus goes away; the daemon keeps running.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return {adoptConnection(conn), {}};
}

base::Result<Connection> ConnectSession() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = env ? env : "";
  if (address.empty() || address == "autolaunch:") {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = runtime && *runtime ? std::string(runtime) + "/bus" : "";
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return {nullptr, base::Error::New("no session bus address: DBUS_SESSION_BUS_ADDRESS is not set "
                                        "and $XDG_RUNTIME_DIR/bus is not a socket")};
    }
    address = "unix:path=" + path;
  }
  return ConnectAddress(address);
}

void CloseConnection(const Connection& conn) {
  if (conn) g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
}

}  // namespace hushmere::bus
