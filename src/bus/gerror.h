// Turning GLib errors into our error values.
#pragma once

#include <glib.h>

#include <string>

#include "base/error.h"

namespace hushmere::bus {

// The error's text as our error. For an error reply from a peer the
// "GDBus.Error:<name>: " prefix is stripped.
base::Error FromGError(const GError* error);

// The D-Bus error name of an error reply, or empty when error is not one.
std::string RemoteErrorName(const GError* error);

}  // namespace hushmere::bus
