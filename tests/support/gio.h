// GIO for the tests' own peers: fake players, fake servers and clients that
// stand on the other side of the daemon's bus. The daemon itself has no GIO.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "bus/gptr.h"

// Deleters for GIO's objects beside the daemon's GLib ones, so that
// bus::GUniquePtr<T> owns them in tests too.
namespace hushmere::bus {
template <>
struct GDeleter<GDBusConnection> {
  void operator()(GDBusConnection* p) const {
    if (p) g_object_unref(p);
  }
};
template <>
struct GDeleter<GDBusMessage> {
  void operator()(GDBusMessage* p) const {
    if (p) g_object_unref(p);
  }
};
template <>
struct GDeleter<GDBusMethodInvocation> {
  void operator()(GDBusMethodInvocation* p) const {
    if (p) g_object_unref(p);
  }
};
template <>
struct GDeleter<GDBusNodeInfo> {
  void operator()(GDBusNodeInfo* p) const {
    if (p) g_dbus_node_info_unref(p);
  }
};
template <>
struct GDeleter<GMainContext> {
  void operator()(GMainContext* p) const {
    if (p) g_main_context_unref(p);
  }
};
template <>
struct GDeleter<GMainLoop> {
  void operator()(GMainLoop* p) const {
    if (p) g_main_loop_unref(p);
  }
};
template <>
struct GDeleter<GSource> {
  void operator()(GSource* p) const {
    if (p) g_source_unref(p);
  }
};
template <>
struct GDeleter<GCancellable> {
  void operator()(GCancellable* p) const {
    if (p) g_object_unref(p);
  }
};
}  // namespace hushmere::bus

namespace hushmere::testing {

// A GDBus connection of a test's own.
using GConnection = std::shared_ptr<GDBusConnection>;

// Connects to the bus at address, authenticated and registered; null (and a
// test failure message in *error) when that fails.
GConnection GConnect(const std::string& address, std::string* error = nullptr);

// The text of a GError, with GDBus's "GDBus.Error:<name>: " prefix stripped.
std::string GErrorText(const GError* error);

}  // namespace hushmere::testing
