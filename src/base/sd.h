// Ownership of everything libsystemd hands out: one unique_ptr type per kind,
// each dropping its reference with the matching sd_*_unref. No naked unref in
// the rest of the code.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

namespace hushmere::base {

struct SdDeleter {
  void operator()(sd_event* p) const { sd_event_unref(p); }
  // A source still enabled could run once more while its owner is going
  // away: it is switched off before its reference goes.
  void operator()(sd_event_source* p) const { sd_event_source_disable_unref(p); }
  // Flushed and closed, not only unreferenced: what we queued reaches the bus.
  void operator()(sd_bus* p) const { sd_bus_flush_close_unref(p); }
  void operator()(sd_bus_slot* p) const { sd_bus_slot_unref(p); }
  void operator()(sd_bus_message* p) const { sd_bus_message_unref(p); }
};

using EventPtr = std::unique_ptr<sd_event, SdDeleter>;
using EventSourcePtr = std::unique_ptr<sd_event_source, SdDeleter>;
using BusPtr = std::unique_ptr<sd_bus, SdDeleter>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SdDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, SdDeleter>;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error error{nullptr, nullptr, 0};
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error; }
};

}  // namespace hushmere::base
