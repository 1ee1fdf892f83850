// watch: one line per timer event, and a failed pause told apart.
//
// The daemon tells a failed firing only by what is missing: the timer is
// removed at its due instant without "timer fired" before it. Such a removal
// is reported as a failed pause, as "pause failed (see the daemon's log)" or
// {"event":"PauseFailed"} in place of the removal. Care is taken never to
// report a failure that did not happen:
//  - only for a timer without a track wait: one that waits for the track
//    ends without "fired" when nothing plays at its due instant, and a cancel
//    during its wait cannot be told from a failure;
//  - only when the removal comes at or after the due instant, taken at its
//    latest: when the timer was seen set plus its delay, and never after the
//    end of its fire second (the daemon's record has whole seconds);
//  - a daemon may send "fired" after "removed" (each event on a task of its
//    own), so a removal near the due instant is held back up to
//    kLateFiredWaitMs for a late "fired"; when one comes, both are printed in
//    their true order. A second is long enough for a busy machine, and only
//    a real failure (or a cancel in the last second) waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ctl/status_follower.h"

namespace hushmere::ctl {

inline constexpr int64_t kLateFiredWaitMs = 1000;

class EventReporter final : public WatchSink {
 public:
  // onReady runs once the watch is ready (before anything else is printed).
  EventReporter(bool json, FetchTimer fetch, PrintLine print, std::function<void()> onReady,
                NowMillis now = SystemNowMillis);

  void OnReady() override;
  void OnEvent(const Event& event) override;
  std::optional<std::chrono::milliseconds> NextWake() override;
  void OnWake() override;
  bool Done() override { return failed_; }
  int HangupFd() override { return hangupFd_; }
  // The output whose reader going away ends the watch.
  void EndOnHangup(int fd) { hangupFd_ = fd; }

  // Prints a removal still held back; call when the watch has ended.
  void Finish();

 private:
  // The timer the daemon holds, as far as we know.
  struct Known {
    dto::DBusTimerConfig timer;
    int64_t dueMs = 0;  // when it fires at the latest, on our clock
    bool fired = false;
  };
  // A removal held back for a late "fired".
  struct Pending {
    Event removal;
    int64_t seenMs = 0;
    int64_t dueMs = 0;
  };

  void learn(const dto::DBusTimerConfig& timer, std::optional<int64_t> dueMs);
  void printPending();
  void print(const std::string& line);
  void printEvent(const Event& event, int64_t atMs, const std::optional<dto::DBusTimerConfig>& timer = std::nullopt);

  bool json_;
  FetchTimer fetch_;
  PrintLine print_;
  std::function<void()> onReady_;
  NowMillis now_;
  std::optional<Known> known_;
  std::optional<Pending> pending_;
  bool failed_ = false;
  int hangupFd_ = -1;
};

}  // namespace hushmere::ctl
