// Reading one property of one MPRIS player within a time limit, and turning
// the reply into the kind the caller expects. Every read is asynchronous: it
// returns at once and completes on the loop, unless the set that carries it
// is dropped first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/call.h"
#include "bus/variant.h"

namespace hushmere::media {

// How long a read waits for its reply unless the caller says otherwise.
inline constexpr bus::Timeout kPropertyTimeout = std::chrono::seconds(5);

// Reads fullName ("org.mpris.MediaPlayer2.Player.Position": interface and
// property split at the last dot) through org.freedesktop.DBus.Properties.Get
// and gives done the property's value (the content of the reply's variant),
// or an error and a null value. The limit covers sending and waiting; a reply
// after it is dropped. The call belongs to calls.
void getPropertyWithTimeout(bus::CallSet& calls, const bus::RemoteObject& object, std::string_view fullName,
                            bus::Timeout timeout, std::function<void(base::Result<bus::Variant>)> done);

// What the typed read makes of a raw read's outcome: the value when its kind
// is exactly T (std::string, bool, int64_t, double; int64_t also widened from
// int16 and int32), otherwise the zero value of T and an error.
template <typename T>
base::Result<T> typedProperty(base::Result<bus::Variant> raw, std::string_view fullName);

// The raw read, then typedProperty.
template <typename T>
void getProperty(bus::CallSet& calls, const bus::RemoteObject& object, std::string_view fullName,
                 bus::Timeout timeout, std::function<void(base::Result<T>)> done) {
  getPropertyWithTimeout(calls, object, fullName, timeout,
                         [name = std::string(fullName), done = std::move(done)](base::Result<bus::Variant> raw) {
                           done(typedProperty<T>(std::move(raw), name));
                         });
}

extern template base::Result<std::string> typedProperty<std::string>(base::Result<bus::Variant>, std::string_view);
extern template base::Result<bool> typedProperty<bool>(base::Result<bus::Variant>, std::string_view);
extern template base::Result<int64_t> typedProperty<int64_t>(base::Result<bus::Variant>, std::string_view);
extern template base::Result<double> typedProperty<double>(base::Result<bus::Variant>, std::string_view);

// Widens a signed integer (INT16, INT32, INT64) to 64 bits. Every other kind,
// unsigned integers and a null value included, is an error. (D-Bus has no
// signed 8-bit kind.)
base::Result<int64_t> anyToInt64(const GVariant* value);

}  // namespace hushmere::media
