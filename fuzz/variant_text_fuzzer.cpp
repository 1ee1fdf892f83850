// The value printer behind %v and the kind names behind %T, on arbitrary
// GVariants: the printed text is one line that GLib parses back to the same
// value (with its type annotation, or with the type given for the bare form),
// and the kind name tells the type.
//
// Input: a type string, a NUL byte, then the value's serialised bytes. The type
// string is made valid (unknown characters dropped, open containers closed,
// missing parts filled in, nesting bounded); the bytes are taken as untrusted
// data and brought to normal form, as GLib does with a message off the bus.
#include <glib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bus/variant.h"

namespace {

using hushmere::bus::Variant;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void require(bool ok, const char* what, std::string_view detail) {
  if (!ok) fail(what, detail);
}

constexpr int kMaxDepth = 16;
constexpr size_t kMaxTupleItems = 8;
constexpr std::string_view kBasic = "bynqiuxthdsog";

struct TypeReader {
  std::string_view s;
  size_t i = 0;

  bool more() const { return i < s.size(); }

  std::string basic() {
    if (more() && kBasic.find(s[i]) != std::string_view::npos) return std::string(1, s[i++]);
    return "s";
  }

  // One complete type; at the end of the text, a byte.
  std::string type(int depth) {
    while (more()) {
      char c = s[i++];
      if (kBasic.find(c) != std::string_view::npos || c == 'v') return std::string(1, c);
      if (depth >= kMaxDepth) continue;  // only basic types this deep
      switch (c) {
        case 'a': return "a" + type(depth + 1);
        case 'm': return "m" + type(depth + 1);
        case '{': {
          std::string out = "{" + basic() + type(depth + 1) + "}";
          if (more() && s[i] == '}') ++i;
          return out;
        }
        case '(': {
          std::string out = "(";
          for (size_t n = 0; more() && s[i] != ')' && n < kMaxTupleItems; ++n) out += type(depth + 1);
          if (more() && s[i] == ')') ++i;
          return out + ")";
        }
        default:
          break;  // not a type character: dropped
      }
    }
    return "y";
  }
};

// Equal values; any NaN equals any NaN, since the text form keeps neither the
// sign nor the payload of a NaN.
bool same(GVariant* a, GVariant* b) {
  if (!g_variant_type_equal(g_variant_get_type(a), g_variant_get_type(b))) return false;
  const GVariantType* t = g_variant_get_type(a);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_DOUBLE)) {
    double x = g_variant_get_double(a);
    double y = g_variant_get_double(b);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;  // also tells -0.0 from 0.0
  }
  if (g_variant_type_is_basic(t)) return g_variant_equal(a, b);
  if (g_variant_type_is_variant(t)) {
    Variant x(g_variant_get_variant(a));
    Variant y(g_variant_get_variant(b));
    return same(x.get(), y.get());
  }
  size_t n = g_variant_n_children(a);
  if (n != g_variant_n_children(b)) return false;
  for (size_t k = 0; k < n; ++k) {
    Variant x(g_variant_get_child_value(a, k));
    Variant y(g_variant_get_child_value(b, k));
    if (!same(x.get(), y.get())) return false;
  }
  return true;
}

// The text parses back (as annotated text, or as the given type) to the same
// value. GLib's parser takes no decimal text for a subnormal double (strtod
// reports the underflow), so the printer must not give it one.
void requireParsesBack(GVariant* v, const std::string& text, const GVariantType* type, const char* what) {
  for (unsigned char c : text) require(c >= 0x20 && c != 0x7f, "the text is one line without control bytes", text);
  GError* err = nullptr;
  GVariant* raw = g_variant_parse(type, text.c_str(), nullptr, nullptr, &err);
  if (!raw) {
    std::string detail = text + "\n  " + err->message;
    g_error_free(err);
    fail(what, detail);
  }
  Variant back(raw);  // the parser gives a full reference, not a floating one
  require(same(back.get(), v), what, text);
}

// The type a kind name stands for, read from *s; empty when it names none.
std::string kindType(std::string_view* s) {
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"bool", 'b'},    {"uint8", 'y'},   {"int16", 'n'},     {"uint16", 'q'},     {"int32", 'i'},
      {"uint32", 'u'},  {"int64", 'x'},   {"uint64", 't'},    {"UnixFD", 'h'},     {"float64", 'd'},
      {"string", 's'},  {"ObjectPath", 'o'}, {"Signature", 'g'}, {"Variant", 'v'},
  };
  auto eat = [s](std::string_view prefix) {
    if (s->substr(0, prefix.size()) != prefix) return false;
    s->remove_prefix(prefix.size());
    return true;
  };
  if (eat("[]")) {
    std::string e = kindType(s);
    return e.empty() ? "" : "a" + e;
  }
  if (eat("map[")) {
    std::string k = kindType(s);
    if (k.empty() || !eat("]")) return "";
    std::string v = kindType(s);
    return v.empty() ? "" : "a{" + k + v + "}";
  }
  if (eat("Maybe[")) {
    std::string e = kindType(s);
    return e.empty() || !eat("]") ? "" : "m" + e;
  }
  if (eat("struct{")) {
    std::string out = "(";
    if (eat("}")) return "()";
    for (;;) {
      std::string item = kindType(s);
      if (item.empty()) return "";
      out += item;
      if (eat("}")) return out + ")";
      if (!eat(", ")) return "";
    }
  }
  for (const auto& [name, code] : kNames) {
    if (eat(name)) return std::string(1, code);
  }
  return "";
}

// A dictionary entry that is not an array's element reads as a struct.
std::string entriesAsStructs(std::string_view type) {
  std::string out;
  std::string closers;  // for each open '{', whether it stays a dict entry
  for (size_t k = 0; k < type.size(); ++k) {
    char c = type[k];
    if (c == '{') {
      bool entry = k > 0 && type[k - 1] == 'a';
      closers += entry ? '}' : ')';
      out += entry ? '{' : '(';
    } else if (c == '}') {
      out += closers.back();
      closers.pop_back();
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(bytes, 0, size));
  const size_t typeLen = nul ? static_cast<size_t>(nul - bytes) : size;
  TypeReader reader{std::string_view(bytes, typeLen)};
  const std::string typeString = reader.type(0);
  require(g_variant_type_string_is_valid(typeString.c_str()), "harness made a valid type", typeString);
  const GVariantType* type = G_VARIANT_TYPE(typeString.c_str());

  // A copy: the serialised form must be aligned for its type.
  const size_t dataLen = nul ? size - typeLen - 1 : 0;
  GBytes* serialised = g_bytes_new(nul ? nul + 1 : nullptr, dataLen);
  Variant untrusted(g_variant_ref_sink(g_variant_new_from_bytes(type, serialised, FALSE)));
  g_bytes_unref(serialised);
  Variant value(g_variant_get_normal_form(untrusted.get()));

  // %v with its annotation parses back on its own.
  const std::string text = hushmere::bus::VariantText(value.get());
  requireParsesBack(value.get(), text, nullptr, "the annotated text parses back to the value");
  // The bare text parses back once its type is known.
  const std::string bare = hushmere::bus::ValueText(value.get());
  requireParsesBack(value.get(), bare, type, "the bare text parses back as its type");

  // %T names the type.
  const std::string kind = hushmere::bus::KindName(value.get());
  std::string_view rest = kind;
  const std::string named = kindType(&rest);
  require(rest.empty() && named == entriesAsStructs(typeString), "the kind name tells the type",
          kind + " for " + typeString);
  return 0;
}
