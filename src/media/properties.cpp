/*
 * Reads D-Bus properties with org.freedesktop.DBus.Properties.Get and checks their kinds.
 * getPropertyWithTimeout splits a full name into interface and property, sends the Get under the
 * caller's timeout, and passes done the inner value or an error. typedProperty then takes that
 * result and converts it to the requested C++ type through expectedKind, widening smaller signed
 * integers to int64 with anyToInt64. Every error names the property or the value it concerns.
 */
#include "media/properties.h"

#include <glib.h>

namespace hushmere::media {
namespace {

// What the typed read accepts for each expected kind, and the name it prints.
template <typename T>
struct expectedKind;

template <>
struct expectedKind<std::string> {
  static constexpr const char* kName = "string";
  static bool Matches(GVariant* v) { return g_variant_is_of_type(v, G_VARIANT_TYPE_STRING); }
  static std::string Get(GVariant* v) { return g_variant_get_string(v, nullptr); }
};

template <>
struct expectedKind<bool> {
  static constexpr const char* kName = "bool";
  static bool Matches(GVariant* v) { return g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN); }
  static bool Get(GVariant* v) { return g_variant_get_boolean(v); }
};

template <>
struct expectedKind<int64_t> {
  static constexpr const char* kName = "int64";
  static bool Matches(GVariant* v) { return g_variant_is_of_type(v, G_VARIANT_TYPE_INT64); }
  static int64_t Get(GVariant* v) { return g_variant_get_int64(v); }
};

template <>
struct expectedKind<double> {
  static constexpr const char* kName = "float64";
  static bool Matches(GVariant* v) { return g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE); }
  static double Get(GVariant* v) { return g_variant_get_double(v); }
};

// Only the three signed widths count here, so an unsigned or byte value still falls through to the
// type error.
bool isSignedInteger(const GVariant* v) {
  GVariant* value = const_cast<GVariant*>(v);
  return g_variant_is_of_type(value, G_VARIANT_TYPE_INT16) || g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ||
         g_variant_is_of_type(value, G_VARIANT_TYPE_INT64);
}

}  // namespace

void getPropertyWithTimeout(bus::CallSet& calls, const bus::RemoteObject& object, std::string_view fullName,
                            bus::Timeout timeout, std::function<void(base::Result<bus::Variant>)> done) {
  // The deadline is the call's own timeout: it covers sending and waiting,
  // and nothing outlives the call.
  size_t dot = fullName.rfind('.');
  // The name is split at its last dot, so "org.mpris.MediaPlayer2.Player.PlaybackStatus" gives
  // "org.mpris.MediaPlayer2.Player" and "PlaybackStatus"; a name with no dot, such as "Volume",
  // gives an empty interface and the whole name as the property.
  std::string iface(fullName.substr(0, dot == std::string_view::npos ? 0 : dot));
  std::string property(fullName.substr(dot == std::string_view::npos ? 0 : dot + 1));
  GVariant* args = g_variant_new("(ss)", iface.c_str(), property.c_str());

  calls.Call(object, "org.freedesktop.DBus.Properties", "Get", args, timeout,
              [iface, property, done = std::move(done)](bus::Reply reply) {
                if (reply.err) {
                  done({nullptr, base::Error::Wrap("failed to get property " + property, reply.err)});
                  return;
                }
                // A Get reply is a tuple holding one variant; any other shape is reported together
                // with the signature that actually came back.
                if (!g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(v)"))) {
                  base::Error cause = base::Error::New(std::string("reply has signature ") +
                                                       g_variant_get_type_string(reply.body.get()) +
                                                       ", expected (v)");
                  done({nullptr, base::Error::Wrap("failed to decode property " + iface + "." + property, cause)});
                  return;
                }
                // The tuple's only child is the boxed variant, and done gets what it contains, so
                // callers see, for example, a string rather than a variant holding one.
                bus::Variant boxed(g_variant_get_child_value(reply.body.get(), 0));
                done({bus::Variant(g_variant_get_variant(boxed.get())), {}});
              });
}

template <typename T>
base::Result<T> typedProperty(base::Result<bus::Variant> raw, std::string_view fullName) {
  using Kind = expectedKind<T>;
  auto& [value, err] = raw;
  // On failure the value is T{}, which is an empty string, false or zero.
  if (err) return {T{}, base::Error::Wrap("failed to get property " + std::string(fullName), err)};
  if (Kind::Matches(value.get())) return {Kind::Get(value.get()), {}};
  // Only an int64 read also accepts int16 and int32, so a player reporting Position as an int32 of
  // 42 yields 42 instead of a type error.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (isSignedInteger(value.get())) {
      auto [widened, convErr] = anyToInt64(value.get());
      if (convErr) {
        return {0, base::Error::Wrap("failed converting value " + bus::ValueText(value.get()) + " to int64", convErr)};
      }
      return {widened, {}};
    }
  }
  // Any other mismatch, such as a double read as a string, gives "property X has type float64,
  // expected string".
  return {T{}, base::Error::New("property " + std::string(fullName) + " has type " + bus::KindName(value.get()) +
                                ", expected " + Kind::kName)};
}

// Explicit instantiations let other files call typedProperty for these four types without the
// template definition.
template base::Result<std::string> typedProperty<std::string>(base::Result<bus::Variant>, std::string_view);
template base::Result<bool> typedProperty<bool>(base::Result<bus::Variant>, std::string_view);
template base::Result<int64_t> typedProperty<int64_t>(base::Result<bus::Variant>, std::string_view);
template base::Result<double> typedProperty<double>(base::Result<bus::Variant>, std::string_view);

base::Result<int64_t> anyToInt64(const GVariant* v) {
  GVariant* value = const_cast<GVariant*>(v);
  // The widths are checked in turn, and a null or non-integer value gets an error naming its kind.
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return {g_variant_get_int64(value), {}};
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return {g_variant_get_int32(value), {}};
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_INT16)) return {g_variant_get_int16(value), {}};
  return {0, base::Error::New("value " + bus::ValueText(value) + " is not an integer, the type is " +
                              bus::KindName(value))};
}

}  // namespace hushmere::media
