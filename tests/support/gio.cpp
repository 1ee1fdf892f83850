/*
 * Opens a test's own GDBus connection to a bus address and turns a GError into plain text;
 * GConnect uses GErrorText for the message it hands back when connecting fails.
 */
#include "gio.h"

namespace hushmere::testing {

GConnection GConnect(const std::string& address, std::string* error) {
  GError* raw = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  // On failure raw holds the error: its text is taken first, then it is freed here; error may be
  // null, and then the text is dropped.
  if (!conn) {
    if (error) *error = GErrorText(raw);
    g_error_free(raw);
    return nullptr;
  }
  // A test's peer that loses the bus must not take the test process down.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  // The deleter drops the connection's one reference when the last copy of the shared pointer
  // goes.
  return GConnection(conn, [](GDBusConnection* c) { g_object_unref(c); });
}

std::string GErrorText(const GError* error) {
  if (!error) return "unknown error";
  // Stripped on a copy, since the caller's GError is const and stays as it was.
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "unknown error";
  g_error_free(copy);
  return text;
}

}  // namespace hushmere::testing
