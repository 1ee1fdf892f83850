// Kind names and texts of bus values, as error messages show them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "bus/variant.h"

namespace hushmere::bus {
namespace {

// Each case's value is written in GLib's variant text format. KindName must give the type name
// that error messages use, and VariantText must give GLib's printing with a type annotation
// wherever the bare text would parse back to another type. For example, "int64 1000" prints as "@x
// 1000", but "int32 1000" prints as plain "1000". The map "{'a': uint32 1}" is annotated as a
// whole ("@a{su}") because a bare "1" would read back as int32.
TEST(VariantText, KindNamesAndAnnotatedTexts) {
  struct Case {
    const char* value;  // GVariant text
    // Type name in the form error messages show, e.g. a{sv} is "map[string]Variant" and a tuple is
    // "struct{...}".
    const char* kind;
    // Expected VariantText output; the empty containers "@a{sv} {}" and "@as []" keep their
    // annotation because no element gives the type away.
    const char* text;
  };
  const Case cases[] = {
      {"'abc'", "string", "'abc'"},
      {"true", "bool", "true"},
      {"int64 1000", "int64", "@x 1000"},
      {"1.5", "float64", "1.5"},
      {"byte 5", "uint8", "@y 0x05"},
      {"int16 -3", "int16", "@n -3"},
      {"uint16 3", "uint16", "@q 3"},
      {"int32 1000", "int32", "1000"},
      {"uint32 1000", "uint32", "@u 1000"},
      {"uint64 1000", "uint64", "@t 1000"},
      {"handle 1", "UnixFD", "@h 1"},
      {"objectpath '/a/b'", "ObjectPath", "@o '/a/b'"},
      {"signature 'as'", "Signature", "@g 'as'"},
      {"<uint64 1000>", "Variant", "<@t 1000>"},
      {"<'x'>", "Variant", "<'x'>"},
      {"@a{sv} {}", "map[string]Variant", "@a{sv} {}"},
      {"{'mpris:length': <uint64 5>}", "map[string]Variant", "{'mpris:length': <@t 5>}"},
      {"{'a': 'b'}", "map[string]string", "{'a': 'b'}"},
      {"{'a': uint32 1}", "map[string]uint32", "@a{su} {'a': 1}"},
      {"['a', 'b']", "[]string", "['a', 'b']"},
      {"@as []", "[]string", "@as []"},
      {"[byte 1, 2]", "[]uint8", "@ay [0x01, 0x02]"},
      {"('a', int32 1)", "struct{string, int32}", "('a', 1)"},
      {"(uint64 1,)", "struct{uint64}", "@(t) (1,)"},
      {"[@mi 5]", "[]Maybe[int32]", "@ami [just 5]"},
  };
  // SCOPED_TRACE tags any failure with the input text, so one failing case names itself among the
  // twenty-five.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // g_variant_new_parsed treats text it cannot parse as a programmer error, so every value here
    // must be valid variant text.
    Variant v = AdoptVariant(g_variant_new_parsed(c.value, nullptr));
    EXPECT_EQ(KindName(v.get()), c.kind);
    EXPECT_EQ(VariantText(v.get()), c.text);
    // The annotated text parses back to the same value.
    GUniquePtr<GError> error;
    GError* raw = nullptr;
    // A null type makes g_variant_parse infer the type from the text alone. The round trip
    // therefore proves the annotations are enough to rebuild the exact type. Its result is not
    // floating, so it goes straight into Variant.
    Variant back(g_variant_parse(nullptr, VariantText(v.get()).c_str(), nullptr, nullptr, &raw));
    // The error is handed over after the call so that it is freed on every path, the failing
    // assertion included.
    error.reset(raw);
    ASSERT_TRUE(back) << (error ? error->message : "");
    // g_variant_equal compares types as well as values, so "@t 1000" read back as an int32 would
    // fail here.
    EXPECT_TRUE(g_variant_equal(back.get(), v.get()));
  }
}

// GLib prints a subnormal double in decimal and then refuses that text; the
// printer must give a text that reads back to the very same double.
TEST(VariantText, SubnormalDoublesParseBack) {
  // Smallest positive and negative subnormals, one in the middle of the range, and the largest
  // subnormal (smallest normal minus one step).
  const double values[] = {std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                           1e-310, std::numeric_limits<double>::min() - std::numeric_limits<double>::denorm_min()};
  for (double d : values) {
    SCOPED_TRACE(d);
    // Floating references that g_variant_new_array below takes over.
    GVariant* items[] = {g_variant_new_double(1.5), g_variant_new_double(d)};
    // The same double bare, boxed in a variant and inside an array, so the special printing is
    // checked at the top level and nested.
    Variant forms[] = {
        AdoptVariant(g_variant_new_double(d)),
        AdoptVariant(g_variant_new_variant(g_variant_new_double(d))),
        AdoptVariant(g_variant_new_array(G_VARIANT_TYPE_DOUBLE, items, 2)),
    };
    for (const Variant& v : forms) {
      std::string text = VariantText(v.get());
      SCOPED_TRACE(text);
      GError* raw = nullptr;
      Variant back(g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &raw));  // not floating
      GUniquePtr<GError> error(raw);
      // ASSERT ends this iteration on a failed parse, so g_variant_equal never sees a null value.
      ASSERT_TRUE(back) << error->message;
      EXPECT_TRUE(g_variant_equal(back.get(), v.get()));
    }
  }
  // Normal doubles keep GLib's decimal text.
  Variant normal = AdoptVariant(g_variant_new_double(2.2250738585072014e-308));
  // The smallest normal double keeps GLib's own decimal text; only subnormals are printed another
  // way.
  EXPECT_EQ(VariantText(normal.get()), "2.2250738585072014e-308");
}

TEST(VariantText, ValueTextHasNoAnnotation) {
  Variant v = AdoptVariant(g_variant_new_uint64(1000));
  // ValueText leaves out the "@t" that VariantText would print for a uint64.
  EXPECT_EQ(ValueText(v.get()), "1000");
  // A null value gives "<nil>" from all three functions instead of being dereferenced.
  EXPECT_EQ(KindName(nullptr), "<nil>");
  EXPECT_EQ(VariantText(nullptr), "<nil>");
  EXPECT_EQ(ValueText(nullptr), "<nil>");
}

}  // namespace
}  // namespace hushmere::bus
