// Message bodies as GVariant values. The daemon holds what it sends and
// receives as GVariant (GLib alone, no GIO): it keeps every D-Bus kind
// distinct (a byte is no int16, an object path no string) and prints values
// the way the log lines show them (variant.h). D-Bus signatures and GVariant
// type strings agree for every D-Bus type.
#pragma once

#include <systemd/sd-bus.h>

#include "base/error.h"
#include "bus/variant.h"

namespace hushmere::bus {

// Appends the elements of tuple, in order, as the message's arguments; a
// null tuple appends nothing. Maybe types have no D-Bus form and fail.
base::Error AppendTuple(sd_bus_message* m, GVariant* tuple);

// The message's whole body as a tuple (the empty tuple when it has none),
// read from its start.
base::Result<Variant> BodyOf(sd_bus_message* m);

}  // namespace hushmere::bus
