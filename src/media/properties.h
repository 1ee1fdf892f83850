// Reading one property of one MPRIS player within a fixed time limit, and
// turning the reply into the kind the caller expects.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/call.h"
#include "bus/variant.h"

namespace hushmere::media {

// Each read waits at most this long for its reply.
inline constexpr bus::Timeout kPropertyTimeout = std::chrono::seconds(5);

// Reads fullName ("org.mpris.MediaPlayer2.Player.Position": interface and
// property split at the last dot) through org.freedesktop.DBus.Properties.Get
// and gives the property's value (the content of the reply's variant), or an
// error and a null value.
base::Result<bus::Variant> getPropertyWithTimeout(const bus::RemoteObject& object, std::string_view fullName);

// The raw read, then the value when its kind is exactly T: std::string,
// bool, int64_t (also widened from int16 and int32) or double. Otherwise
// the zero value of T and an error.
template <typename T>
base::Result<T> getProperty(const bus::RemoteObject& object, std::string_view fullName);

extern template base::Result<std::string> getProperty<std::string>(const bus::RemoteObject&, std::string_view);
extern template base::Result<bool> getProperty<bool>(const bus::RemoteObject&, std::string_view);
extern template base::Result<int64_t> getProperty<int64_t>(const bus::RemoteObject&, std::string_view);
extern template base::Result<double> getProperty<double>(const bus::RemoteObject&, std::string_view);

// Widens a signed integer (INT16, INT32, INT64) to 64 bits. Every other kind,
// unsigned integers and a null value included, is an error. (D-Bus has no
// signed 8-bit kind.)
base::Result<int64_t> anyToInt64(const GVariant* value);

}  // namespace hushmere::media
