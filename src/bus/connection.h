// The session-bus connection, shared by the media service and the D-Bus
// front-end. GDBus connections may be used from any thread.
#pragma once

#include <memory>

#include "base/error.h"

// GLib's own forward declaration, so that callers need not include GIO.
typedef struct _GDBusConnection GDBusConnection;  // NOLINT(bugprone-reserved-identifier)

namespace hushmere::bus {

// Shared ownership of one GDBus connection.
using Connection = std::shared_ptr<GDBusConnection>;

// Opens our own connection to the session bus: DBUS_SESSION_BUS_ADDRESS unless
// it is empty or "autolaunch:", else $XDG_RUNTIME_DIR/bus when that socket
// exists. Authenticated and registered (unique name given) on return. The
// connection does not end the process when the bus goes away.
base::Result<Connection> ConnectSession();

// Connects to the bus at address with the same settings as ConnectSession.
base::Result<Connection> ConnectAddress(const std::string& address);

// Closes the connection; the result is not looked at.
void CloseConnection(const Connection& conn);

}  // namespace hushmere::bus
