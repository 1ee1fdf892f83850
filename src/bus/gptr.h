// One owner type for everything GLib hands out: GUniquePtr<T> frees T with the
// matching GLib function. No naked unref in business code.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace hushmere::bus {

template <typename T>
struct GDeleter;

// Type names a type, which cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HUSHMERE_G_DELETER(Type, fn) \
  template <>                        \
  struct GDeleter<Type> {            \
    void operator()(Type* p) const { \
      if (p) fn(p);                  \
    }                                \
  }
// NOLINTEND(bugprone-macro-parentheses)

HUSHMERE_G_DELETER(GError, g_error_free);
HUSHMERE_G_DELETER(GVariant, g_variant_unref);
HUSHMERE_G_DELETER(GVariantType, g_variant_type_free);
HUSHMERE_G_DELETER(GVariantIter, g_variant_iter_free);
HUSHMERE_G_DELETER(gchar, g_free);
HUSHMERE_G_DELETER(GDBusNodeInfo, g_dbus_node_info_unref);
HUSHMERE_G_DELETER(GDBusConnection, g_object_unref);
HUSHMERE_G_DELETER(GDBusMessage, g_object_unref);
HUSHMERE_G_DELETER(GDBusMethodInvocation, g_object_unref);
HUSHMERE_G_DELETER(GMainContext, g_main_context_unref);
HUSHMERE_G_DELETER(GMainLoop, g_main_loop_unref);
HUSHMERE_G_DELETER(GSource, g_source_unref);
HUSHMERE_G_DELETER(GCancellable, g_object_unref);
HUSHMERE_G_DELETER(GSocket, g_object_unref);

#undef HUSHMERE_G_DELETER

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// Takes ownership of a variant, sinking a floating reference first.
inline GUniquePtr<GVariant> AdoptVariant(GVariant* v) {
  return GUniquePtr<GVariant>(v ? g_variant_ref_sink(v) : nullptr);
}

}  // namespace hushmere::bus
