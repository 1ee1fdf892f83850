// What hushmerectl needs from the daemon, over either transport. Each request
// gives a Failure: empty on success, else why the request did not succeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "ctl/timer_status.h"
#include "dto/player_state.h"

namespace hushmere::ctl {

struct Failure {
  enum class Kind {
    kNone,
    kUnreachable,  // no daemon answers there: nothing listening, no bus owner
    kUntrusted,    // the socket is served by another user; nothing was sent
    kRefused,      // the daemon answered with an error name
    kBroken,       // the exchange failed: timeout, malformed answer, daemon gone
    kUnsupported,  // this transport has no such request; nothing was sent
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
  static Failure Unsupported(std::string message) { return {Kind::kUnsupported, {}, std::move(message)}; }
};

// One pushed event: its name and its JSON line (no line feed), exactly as the
// socket sends it; the D-Bus client builds the same line.
struct Event {
  std::string name;
  std::string line;
};

// What follows the daemon's events. Every call comes from within Watch,
// between iterations of the client's loop (never from one of its
// callbacks), and may make requests of its own.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // Once no later event can be missed.
  virtual void OnReady() = 0;
  // Once per event, in the order received.
  virtual void OnEvent(const Event& event) = 0;
  // How long from now until OnWake is due; nullopt: no wake-up. Asked again
  // after every other call.
  virtual std::optional<std::chrono::milliseconds> NextWake() { return std::nullopt; }
  virtual void OnWake() {}
  // True ends the watch as a success (e.g. writing the output failed).
  virtual bool Done() { return false; }
  // A descriptor whose hang-up also ends the watch as a success: the output
  // whose reader went away (a status bar that restarted), noticed at once
  // rather than at the next write. -1: none.
  virtual int HangupFd() { return -1; }
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) = 0;
  virtual Failure CancelTimer() = 0;
  virtual base::Result<dto::DBusTimerConfig, Failure> GetTimer() = 0;

  // The socket's newer requests. A transport without them (D-Bus) answers
  // GetStatus with the record alone and the others as kUnsupported.
  virtual base::Result<TimerStatus, Failure> GetStatus() {
    auto [timer, failure] = GetTimer();
    return {StatusOfRecord(timer), failure};
  }
  virtual Failure Arm(const ArmRequest&) { return Failure::Unsupported(kNeedsSocket); }
  virtual Failure Reload() { return Failure::Unsupported(kNeedsSocket); }
  static constexpr const char* kNeedsSocket = "this needs the daemon's control socket, and D-Bus has no such request";

  // Follows the daemon's events until stopFd becomes readable or the sink is
  // done (success), or the daemon goes away (a failure).
  virtual Failure Watch(int stopFd, WatchSink& sink) = 0;

  // Whether a request may start the daemon (D-Bus activation); on unless
  // turned off. A follower waiting for a daemon that went away turns it off:
  // the daemon was stopped, or its service manager restarts it.
  virtual void SetAutoStart(bool) {}
};

}  // namespace hushmere::ctl
