#include "bus/variant.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace hushmere::bus {
namespace {

constexpr std::string_view kNil = "<nil>";

std::string typeName(const GVariantType* type) {
  if (g_variant_type_is_array(type)) {
    const GVariantType* element = g_variant_type_element(type);
    if (g_variant_type_is_dict_entry(element)) {
      return "map[" + typeName(g_variant_type_key(element)) + "]" + typeName(g_variant_type_value(element));
    }
    return "[]" + typeName(element);
  }
  if (g_variant_type_is_maybe(type)) return "Maybe[" + typeName(g_variant_type_element(type)) + "]";
  if (g_variant_type_is_tuple(type) || g_variant_type_is_dict_entry(type)) {
    std::string out = "struct{";
    bool first = true;
    for (const GVariantType* item = g_variant_type_first(type); item; item = g_variant_type_next(item)) {
      if (!first) out += ", ";
      first = false;
      out += typeName(item);
    }
    return out + "}";
  }
  switch (g_variant_type_peek_string(type)[0]) {
    case 'b': return "bool";
    case 'y': return "uint8";
    case 'n': return "int16";
    case 'q': return "uint16";
    case 'i': return "int32";
    case 'u': return "uint32";
    case 'x': return "int64";
    case 't': return "uint64";
    case 'h': return "UnixFD";
    case 'd': return "float64";
    case 's': return "string";
    case 'o': return "ObjectPath";
    case 'g': return "Signature";
    case 'v': return "Variant";
    default: return std::string(g_variant_type_peek_string(type), g_variant_type_get_string_length(type));
  }
}

std::string glibText(GVariant* value) {
  // GLib prints a subnormal double in decimal, which its own parser refuses
  // (the conversion reports an underflow); the exact hexadecimal form, which
  // always holds a '.', parses back as a double.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
    double d = g_variant_get_double(value);
    if (std::fpclassify(d) == FP_SUBNORMAL) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%a", d);
      return buf;
    }
  }
  GUniquePtr<gchar> text(g_variant_print(value, FALSE));
  return text.get();
}

// Appends the text of value to out and returns whether that text alone
// settles the value's type in the GVariant text format: plain int32, double,
// boolean and string literals do; other numbers, object paths, signatures,
// bytes and empty containers do not.
bool appendText(GVariant* value, std::string& out) {
  const GVariantType* type = g_variant_get_type(value);
  if (g_variant_type_is_basic(type)) {
    out += glibText(value);
    switch (g_variant_type_peek_string(type)[0]) {
      case 'b':
      case 'i':
      case 'd':
      case 's':
        return true;
      default:
        return false;
    }
  }
  if (g_variant_type_is_variant(type)) {
    Variant inner(g_variant_get_variant(value));
    std::string text;
    bool settled = appendText(inner.get(), text);
    out += "<";
    if (!settled) {
      out += "@";
      out += g_variant_get_type_string(inner.get());
      out += " ";
    }
    out += text;
    out += ">";
    return true;
  }
  if (g_variant_type_is_maybe(type)) {
    if (g_variant_n_children(value) == 0) {
      out += "nothing";
    } else {
      Variant inner(g_variant_get_child_value(value, 0));
      out += "just ";
      appendText(inner.get(), out);
    }
    return false;
  }
  // Containers: an array "[a, b]", a dictionary "{k: v}", a tuple "(a, b)"
  // or "(a,)", a lone dictionary entry "{k, v}".
  size_t n = g_variant_n_children(value);
  bool array = g_variant_type_is_array(type);
  bool dict = array && g_variant_type_is_dict_entry(g_variant_type_element(type));
  bool tuple = g_variant_type_is_tuple(type);
  if (n == 0) {
    out += dict ? "{}" : array ? "[]" : "()";
    return tuple;  // the unit tuple is its own type; empty arrays are not settled
  }
  bool settled = true;
  out += (array && !dict) ? "[" : tuple ? "(" : "{";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ", ";
    Variant child(g_variant_get_child_value(value, i));
    if (dict) {
      Variant key(g_variant_get_child_value(child.get(), 0));
      Variant val(g_variant_get_child_value(child.get(), 1));
      settled = appendText(key.get(), out) && settled;
      out += ": ";
      settled = appendText(val.get(), out) && settled;
    } else {
      settled = appendText(child.get(), out) && settled;
    }
  }
  if (tuple && n == 1) out += ",";
  out += (array && !dict) ? "]" : tuple ? ")" : "}";
  return settled;
}

}  // namespace

std::string KindName(const GVariant* value) {
  if (!value) return std::string(kNil);
  return typeName(g_variant_get_type(const_cast<GVariant*>(value)));
}

std::string VariantText(const GVariant* value) {
  if (!value) return std::string(kNil);
  GVariant* v = const_cast<GVariant*>(value);
  std::string text;
  if (appendText(v, text)) return text;
  return std::string("@") + g_variant_get_type_string(v) + " " + text;
}

std::string ValueText(const GVariant* value) {
  if (!value) return std::string(kNil);
  std::string text;
  appendText(const_cast<GVariant*>(value), text);
  return text;
}

}  // namespace hushmere::bus
