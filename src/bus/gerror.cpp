/*
 * Turns a GLib error into base::Error text or its remote D-Bus error name; null gets a fallback.
 */
#include "bus/gerror.h"

#include <gio/gio.h>

#include "bus/gptr.h"

namespace hushmere::bus {

base::Error FromGError(const GError* error) {
  if (!error) return base::Error::New("unknown error");
  // Stripping edits the error in place, so a copy spares the caller's.
  GUniquePtr<GError> copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return base::Error::New(copy->message ? copy->message : "unknown error");
}

std::string RemoteErrorName(const GError* error) {
  if (!error) return {};
  GUniquePtr<gchar> name(g_dbus_error_get_remote_error(error));
  return name ? std::string(name.get()) : std::string();
}

}  // namespace hushmere::bus
