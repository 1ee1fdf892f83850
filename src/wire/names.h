// The names daemon and client share on the wire: the D-Bus service, the error
// names clients see, the socket's events and its line limit. One copy, so a
// client can never speak a different dialect from the daemon.
#pragma once

#include <cstddef>

namespace hushmere::wire {

inline constexpr const char* kBusName = "quorvel.Dozewick";
inline constexpr const char* kObjectPath = "/quorvel/Dozewick";
inline constexpr const char* kInterface = "quorvel.Dozewick.Controller";

inline constexpr const char* kErrorPrefix = "quorvel.Dozewick.Error.";
inline constexpr const char* kErrTimerAlreadyExistsName = "quorvel.Dozewick.Error.TimerAlreadyExists";
inline constexpr const char* kErrTimerNotFoundName = "quorvel.Dozewick.Error.TimerNotFound";
inline constexpr const char* kErrNegativeWaitTimeName = "quorvel.Dozewick.Error.NegativeWaitTime";
inline constexpr const char* kErrInternalName = "quorvel.Dozewick.Error.Internal";

inline constexpr const char* kEventTimerFired = "TimerFired";
inline constexpr const char* kEventTimerRemoved = "TimerRemoved";
inline constexpr const char* kEventTimerConfigured = "TimerConfigured";

// A socket line must fit in this many bytes together with its line feed.
inline constexpr size_t kMaxLineBytes = 65536;

}  // namespace hushmere::wire
