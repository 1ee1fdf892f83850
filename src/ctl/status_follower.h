// status --follow: the status line printed at once, again on every event,
// and while a timer counts down whenever what it shows changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ctl/client.h"
#include "ctl/describe.h"

namespace hushmere::ctl {

// Reads the daemon's timer.
using FetchTimer = std::function<base::Result<dto::DBusTimerConfig, Failure>()>;
// Reads the timer with what the socket's status adds.
using FetchStatus = std::function<base::Result<TimerStatus, Failure>()>;
// Writes one line; false once writing failed.
using PrintLine = std::function<bool(const std::string& line)>;
// The wall clock in milliseconds since the Unix epoch.
using NowMillis = std::function<int64_t()>;

int64_t SystemNowMillis();

class StatusFollower final : public WatchSink {
 public:
  StatusFollower(StatusForm form, FetchTimer fetch, PrintLine print, NowMillis now = SystemNowMillis);
  StatusFollower(StatusForm form, FetchStatus fetch, PrintLine print, NowMillis now = SystemNowMillis,
                 StatusOptions options = {});

  void OnReady() override {
    ++ready_;
    refresh();
  }
  void OnEvent(const Event&) override { refresh(); }
  // While armed, and while waiting for a track whose end the daemon told:
  // just after the next whole second; while waiting for a track with a
  // bound: when the bound passes; otherwise (idle, unbounded wait, pausing)
  // none, as nothing shown changes until the next event. The fire time
  // brings no event: once it has passed while the daemon's last word was
  // "armed", it is asked again soon, for the end of the track it now waits
  // for.
  std::optional<std::chrono::milliseconds> NextWake() override;
  // Prints only when the line differs from the last one.
  void OnWake() override;
  bool Done() override { return failed_; }
  int HangupFd() override { return hangupFd_; }
  // The output whose reader going away ends the watch.
  void EndOnHangup(int fd) { hangupFd_ = fd; }

  // The daemon cannot be reached: prints the offline form, once per outage.
  void Offline();
  // How many watches got ready so far.
  int ReadyCount() const { return ready_; }

 private:
  void refresh(bool always = true);
  void show(bool always);
  // The daemon has not yet told the end of the track that the clock says it
  // now waits for.
  bool askAgain(int64_t nowUnix) const;

  StatusForm form_;
  FetchStatus fetch_;
  PrintLine print_;
  NowMillis now_;
  StatusOptions options_;
  std::optional<TimerStatus> timer_;  // nullopt: offline
  std::optional<std::string> last_;            // the last line printed
  bool failed_ = false;
  int hangupFd_ = -1;
  int ready_ = 0;
};

}  // namespace hushmere::ctl
