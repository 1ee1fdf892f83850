/*
 * Converts between GVariant values and sd-bus message arguments. appendValue and readValue each
 * handle one value, choosing the sd-bus call by its type character and recursing between an open
 * and a close of the matching container. AppendTuple writes a tuple's elements as top-level
 * arguments; BodyOf gathers every top-level argument into one tuple.
 */
#include "bus/message.h"

#include <string>

#include "base/errno.h"

namespace hushmere::bus {
namespace {

// sd-bus reports failure as a negative errno, which ErrnoError wants positive: r = -5 gives code
// 5.
base::Error fail(const char* op, int r) { return base::ErrnoError(op, -r); }

base::Error appendValue(sd_bus_message* m, GVariant* v) {
  const GVariantType* type = g_variant_get_type(v);
  const char kind = g_variant_type_peek_string(type)[0];
  int r = 0;
  switch (kind) {
    case 'y': {
      uint8_t x = g_variant_get_byte(v);
      r = sd_bus_message_append_basic(m, 'y', &x);
      break;
    }
    case 'b': {
      // sd-bus reads and writes a boolean through an int, so it is handed 0 or 1.
      int x = g_variant_get_boolean(v) ? 1 : 0;
      r = sd_bus_message_append_basic(m, 'b', &x);
      break;
    }
    case 'n': {
      int16_t x = g_variant_get_int16(v);
      r = sd_bus_message_append_basic(m, 'n', &x);
      break;
    }
    case 'q': {
      uint16_t x = g_variant_get_uint16(v);
      r = sd_bus_message_append_basic(m, 'q', &x);
      break;
    }
    case 'i': {
      int32_t x = g_variant_get_int32(v);
      r = sd_bus_message_append_basic(m, 'i', &x);
      break;
    }
    case 'u': {
      uint32_t x = g_variant_get_uint32(v);
      r = sd_bus_message_append_basic(m, 'u', &x);
      break;
    }
    case 'x': {
      int64_t x = g_variant_get_int64(v);
      r = sd_bus_message_append_basic(m, 'x', &x);
      break;
    }
    case 't': {
      uint64_t x = g_variant_get_uint64(v);
      r = sd_bus_message_append_basic(m, 't', &x);
      break;
    }
    case 'd': {
      double x = g_variant_get_double(v);
      r = sd_bus_message_append_basic(m, 'd', &x);
      break;
    }
    case 'h': {
      int32_t x = g_variant_get_handle(v);
      r = sd_bus_message_append_basic(m, 'h', &x);
      break;
    }
    case 's':
    case 'o':
    case 'g':
      r = sd_bus_message_append_basic(m, kind, g_variant_get_string(v, nullptr));
      break;
    case 'v': {
      GUniquePtr<GVariant> inner(g_variant_get_variant(v));
      // The container's signature is the inner value's own type, so a variant holding an int32
      // opens as 'v' with contents 'i'.
      if ((r = sd_bus_message_open_container(m, 'v', g_variant_get_type_string(inner.get()))) < 0) break;
      if (base::Error err = appendValue(m, inner.get())) return err;
      r = sd_bus_message_close_container(m);
      break;
    }
    case 'a': {
      // Skipping the leading 'a' leaves the element type: 'a{sv}' opens an array of '{sv}'.
      if ((r = sd_bus_message_open_container(m, 'a', g_variant_get_type_string(v) + 1)) < 0) break;
      for (size_t i = 0, n = g_variant_n_children(v); i < n; ++i) {
        GUniquePtr<GVariant> child(g_variant_get_child_value(v, i));
        if (base::Error err = appendValue(m, child.get())) return err;
      }
      r = sd_bus_message_close_container(m);
      break;
    }
    case '(':
    case '{': {
      // The contents without the brackets.
      std::string sig = g_variant_get_type_string(v);
      sig = sig.substr(1, sig.size() - 2);
      // The bracket picks sd-bus's struct 'r' or dict-entry 'e' container; '(si)' opens as 'r'
      // with contents 'si'.
      if ((r = sd_bus_message_open_container(m, kind == '(' ? 'r' : 'e', sig.c_str())) < 0) break;
      for (size_t i = 0, n = g_variant_n_children(v); i < n; ++i) {
        GUniquePtr<GVariant> child(g_variant_get_child_value(v, i));
        if (base::Error err = appendValue(m, child.get())) return err;
      }
      r = sd_bus_message_close_container(m);
      break;
    }
    // Maybe types end here, since D-Bus has no such kind.
    default:
      return base::Error::New(std::string("append argument: type ") + g_variant_get_type_string(v) +
                              " has no D-Bus form");
  }
  if (r < 0) return fail("append argument", r);
  return {};
}

// Reads the value at the message's read position.
base::Result<GVariant*> readValue(sd_bus_message* m) {
  // Every value returned is a new floating GVariant, which the caller must sink or hand to
  // something that takes floating references.
  char kind = 0;
  const char* contents = nullptr;
  // Peeking does not advance; contents is the inner signature of a container, and r == 0 means the
  // enclosing container or body is exhausted.
  int r = sd_bus_message_peek_type(m, &kind, &contents);
  if (r < 0) return {nullptr, fail("read argument", r)};
  if (r == 0) return {nullptr, base::Error::New("read argument: no more arguments")};
  // Each basic case reads the peeked kind into a local of the width sd-bus writes for it.
  auto basic = [&](auto* out) -> int { return sd_bus_message_read_basic(m, kind, out); };
  switch (kind) {
    case 'y': {
      uint8_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_byte(x), {}};
    }
    case 'b': {
      int x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_boolean(x != 0), {}};
    }
    case 'n': {
      int16_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_int16(x), {}};
    }
    case 'q': {
      uint16_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_uint16(x), {}};
    }
    case 'i': {
      int32_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_int32(x), {}};
    }
    case 'u': {
      uint32_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_uint32(x), {}};
    }
    case 'x': {
      int64_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_int64(x), {}};
    }
    case 't': {
      uint64_t x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_uint64(x), {}};
    }
    case 'd': {
      double x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_double(x), {}};
    }
    case 'h': {
      int x = 0;
      if ((r = basic(&x)) < 0) break;
      return {g_variant_new_handle(x), {}};
    }
    case 's':
    case 'o':
    case 'g': {
      const char* x = nullptr;
      if ((r = basic(&x)) < 0) break;
      // sd-bus has checked strings, paths and signatures on receipt.
      if (kind == 's') return {g_variant_new_string(x), {}};
      if (kind == 'o') return {g_variant_new_object_path(x), {}};
      return {g_variant_new_signature(x), {}};
    }
    case 'v': {
      if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) break;
      auto [inner, err] = readValue(m);
      if (err) return {nullptr, err};
      if ((r = sd_bus_message_exit_container(m)) < 0) {
        // The floating inner value is sunk and then dropped so this path frees it.
        g_variant_unref(g_variant_ref_sink(inner));
        break;
      }
      // The new variant takes over inner's floating reference.
      return {g_variant_new_variant(inner), {}};
    }
    case 'a':
    case 'r':
    case 'e': {
      // Rebuilds the GVariant type of the container: 'a' with 'i' gives 'ai', 'r' with 'si' gives
      // '(si)', 'e' with 'sv' gives '{sv}'.
      std::string type = kind == 'a'   ? std::string("a") + contents
                         : kind == 'r' ? std::string("(") + contents + ")"
                                       : std::string("{") + contents + "}";
      if ((r = sd_bus_message_enter_container(m, kind, contents)) < 0) break;
      GVariantBuilder builder;
      // A definite type lets an empty array still end with its element type.
      g_variant_builder_init(&builder, G_VARIANT_TYPE(type.c_str()));
      for (;;) {
        // false limits the check to the current container; 1 ends the loop, and a negative r is
        // caught after it.
        r = sd_bus_message_at_end(m, false);
        if (r != 0) break;
        auto [child, err] = readValue(m);
        if (err) {
          g_variant_builder_clear(&builder);
          return {nullptr, err};
        }
        g_variant_builder_add_value(&builder, child);
      }
      if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
        g_variant_builder_clear(&builder);
        break;
      }
      return {g_variant_builder_end(&builder), {}};
    }
    default:
      return {nullptr, base::Error::New(std::string("read argument: unknown type ") + kind)};
  }
  // Each failing sd-bus read or container call breaks out to here with its negative r.
  return {nullptr, fail("read argument", r)};
}

}  // namespace

base::Error AppendTuple(sd_bus_message* m, GVariant* tuple) {
  if (!tuple) return {};
  // A floating tuple is sunk so it is freed on every return; a non-floating one gains a reference
  // dropped here, leaving the caller's.
  GUniquePtr<GVariant> owned = AdoptVariant(tuple);
  for (size_t i = 0, n = g_variant_n_children(tuple); i < n; ++i) {
    GUniquePtr<GVariant> child(g_variant_get_child_value(tuple, i));
    if (base::Error err = appendValue(m, child.get())) return err;
  }
  return {};
}

base::Result<Variant> BodyOf(sd_bus_message* m) {
  // true rewinds the whole body, so a message already partly read is read again from its first
  // argument.
  int r = sd_bus_message_rewind(m, true);
  if (r < 0) return {nullptr, fail("read message", r)};
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (;;) {
    r = sd_bus_message_at_end(m, true);
    if (r < 0) {
      g_variant_builder_clear(&builder);
      return {nullptr, fail("read message", r)};
    }
    if (r > 0) break;
    auto [value, err] = readValue(m);
    if (err) {
      g_variant_builder_clear(&builder);
      return {nullptr, err};
    }
    g_variant_builder_add_value(&builder, value);
  }
  // With no arguments this gives the empty tuple '()'; sinking makes the result own the builder's
  // floating value.
  return {AdoptVariant(g_variant_builder_end(&builder)), {}};
}

}  // namespace hushmere::bus
