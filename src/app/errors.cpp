/*
 * Translates engine errors for the two front-ends: knownName looks for each of the three fixed
 * engine errors anywhere in the chain with base::Is, and both translations fall back to the
 * Internal name with the message.
 */
#include "app/errors.h"

#include "timer/timer.h"

namespace hushmere::app {
namespace {

// The client-facing name of a known engine error, or null.
const char* knownName(const base::Error& err) {
  if (base::Is(err, timer::ErrTimerAlreadyExists)) return kErrTimerAlreadyExistsName;
  if (base::Is(err, timer::ErrTimerNotFound)) return kErrTimerNotFoundName;
  if (base::Is(err, timer::ErrNegativeWaitTime)) return kErrNegativeWaitTimeName;
  return nullptr;
}

}  // namespace

OptionalDBusError toDBusError(const base::Error& err) {
  if (!err) return std::nullopt;
  // A known error drops its message.
  if (const char* name = knownName(err)) return DBusError{name, {}};
  return DBusError{kErrInternalName, {err.Message()}};
}

SocketError toSocketError(const base::Error& err) {
  if (const char* name = knownName(err)) return SocketError{name, ""};
  return SocketError{kErrInternalName, err.Message()};
}

}  // namespace hushmere::app
