// Names and texts of GVariant values, for error messages. Every D-Bus kind
// keeps a name of its own: a byte is not an int16, an object path is not a
// string, a variant is a variant.
#pragma once

#include <string>

#include "bus/gptr.h"

namespace hushmere::bus {

using Variant = GUniquePtr<GVariant>;

// The name of a value's kind: "string", "bool", "int64", "float64" for the
// four kinds the media service expects; "uint8", "int16", "uint16", "int32",
// "uint32", "uint64", "UnixFD", "ObjectPath", "Signature", "Variant" for the
// other basic kinds; "[]T" for arrays, "map[K]V" for dictionaries (a{sv} is
// "map[string]Variant"), "struct{T1, T2}" for tuples. A null value is "<nil>".
std::string KindName(const GVariant* value);

// The value in GVariant text format, preceded by "@<signature> " when its
// text alone does not settle its type: an unsigned 64-bit 1000 reads
// "@t 1000", an int32 1000 reads "1000", a string 'abc'. A null value is
// "<nil>".
std::string VariantText(const GVariant* value);

// The value's own text, without the type annotation: "1000" for any integer
// 1000.
std::string ValueText(const GVariant* value);

}  // namespace hushmere::bus
