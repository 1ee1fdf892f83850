// What hushmerectl needs from the daemon, over either transport. Each request
// gives a Failure: empty on success, else why the request did not succeed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "dto/player_state.h"

namespace hushmere::ctl {

struct Failure {
  enum class Kind {
    kNone,
    kUnreachable,  // no daemon answers there: nothing listening, no bus owner
    kUntrusted,    // the socket is served by another user; nothing was sent
    kRefused,      // the daemon answered with an error name
    kBroken,       // the exchange failed: timeout, malformed answer, daemon gone
  };
  Kind kind = Kind::kNone;
  std::string name;     // kRefused: the daemon's error name, e.g. "quorvel.Dozewick.Error.TimerNotFound"
  std::string message;  // what happened, in words; for kRefused the daemon's message (often empty)

  explicit operator bool() const { return kind != Kind::kNone; }

  static Failure Unreachable(std::string message) { return {Kind::kUnreachable, {}, std::move(message)}; }
  static Failure Untrusted(std::string message) { return {Kind::kUntrusted, {}, std::move(message)}; }
  static Failure Refused(std::string name, std::string message) {
    return {Kind::kRefused, std::move(name), std::move(message)};
  }
  static Failure Broken(std::string message) { return {Kind::kBroken, {}, std::move(message)}; }
};

// One pushed event: its name and its JSON line (no line feed), exactly as the
// socket sends it; the D-Bus client builds the same line.
struct Event {
  std::string name;
  std::string line;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) = 0;
  virtual Failure CancelTimer() = 0;
  virtual base::Result<dto::DBusTimerConfig, Failure> GetTimer() = 0;

  // Follows the daemon's events until stopFd becomes readable (success) or
  // the daemon goes away (a failure). onReady runs once no later event can be
  // missed; onEvent once per event. Both run on the calling thread and may
  // make requests of their own.
  virtual Failure Watch(int stopFd, const std::function<void()>& onReady,
                        const std::function<void(const Event&)>& onEvent) = 0;
};

}  // namespace hushmere::ctl
