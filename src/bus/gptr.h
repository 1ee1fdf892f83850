// One owner type for what GLib hands out: GUniquePtr<T> frees T with the
// matching GLib function. Only GLib itself (libglib): the bus is sd-bus, and
// GVariant is how values from it are held. No naked unref in business code.
#pragma once

#include <glib.h>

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

#undef HUSHMERE_G_DELETER

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// Takes ownership of a variant, sinking a floating reference first.
inline GUniquePtr<GVariant> AdoptVariant(GVariant* v) {
  return GUniquePtr<GVariant>(v ? g_variant_ref_sink(v) : nullptr);
}

}  // namespace hushmere::bus
