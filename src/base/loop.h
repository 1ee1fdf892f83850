// The daemon's one event loop. main makes one Loop and hands it to every
// component; nothing attaches work to the loop any other way. Three
// primitives: "at / after" (the monotonic clock, to the microsecond),
// "watch this descriptor" and "defer" (run on the next iteration). Every
// callback runs on the thread that runs the loop; anything a callback throws
// is caught and logged at the loop's C boundary, and costs that callback
// alone.
//
// Lifetime: each primitive gives back a handle. Destroying the handle (or
// Cancel) takes the work out of the loop, also from within its own
// callback: a callback never runs after its owner let go of it.
#pragma once

#include <sys/epoll.h>

#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

typedef struct sd_event sd_event;  // NOLINT(bugprone-reserved-identifier): libsystemd's own declaration

namespace hushmere::base {

// Readiness of a watched descriptor, as epoll reports it.
inline constexpr unsigned kReadable = EPOLLIN;
inline constexpr unsigned kWritable = EPOLLOUT;
inline constexpr unsigned kFailed = EPOLLERR;
inline constexpr unsigned kHungUp = EPOLLHUP;

// One piece of work the loop holds for its owner: a pending "at", "after" or
// "defer". Move-only; destroying it cancels. It is a handle and two plain
// functions, not an object with a virtual table: made and dropped for every
// client request and every timer, it costs no allocation of its own.
class Source {
 public:
  struct Ops {
    void (*release)(void* handle);  // cancels and lets go
    bool (*pending)(const void* handle);
  };

  Source() = default;
  Source(void* handle, const Ops* ops) : handle_(handle), ops_(ops) {}
  ~Source() { Cancel(); }
  Source(Source&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), ops_(other.ops_) {}
  Source& operator=(Source&& other) noexcept {
    if (this != &other) {
      Cancel();
      handle_ = std::exchange(other.handle_, nullptr);
      ops_ = other.ops_;
    }
    return *this;
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // True until it has run or was cancelled.
  bool Pending() const { return handle_ && ops_->pending(handle_); }
  void Cancel() {
    if (void* h = std::exchange(handle_, nullptr)) ops_->release(h);
  }

 private:
  void* handle_ = nullptr;
  const Ops* ops_ = nullptr;
};

// Work at a point in time, for the components that wait: the engine, the
// wind-down features, the socket server's limits. The loop is the real one;
// tests give a fake that steps its own clock.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // The time the scheduler goes by (its monotonic reading decides).
  virtual TimePoint Now() = 0;
  // Runs fn once when the monotonic clock reaches when.Mono(); a time already
  // past runs on the next iteration, after what is ready now. Times of
  // centuries are fine.
  [[nodiscard]] virtual Source At(TimePoint when, std::function<void()> fn) = 0;
  [[nodiscard]] Source After(Duration delay, std::function<void()> fn) { return At(Now() + delay, std::move(fn)); }
};

// A watched descriptor. The descriptor stays its owner's and must outlive the
// watch. Move-only; destroying it stops the watch.
class Watch {
 public:
  Watch() = default;
  Watch(void* handle, unsigned events) : handle_(handle), events_(events) {}
  ~Watch() { Cancel(); }
  Watch(Watch&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), events_(std::exchange(other.events_, 0)) {}
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      Cancel();
      handle_ = std::exchange(other.handle_, nullptr);
      events_ = std::exchange(other.events_, 0);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // kReadable, kWritable or both; 0 stops watching altogether (a hang-up is
  // then not reported until something is asked for again).
  void SetEvents(unsigned events);
  unsigned Events() const { return events_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Cancel();

 private:
  void* handle_ = nullptr;  // the sd_event_source
  unsigned events_ = 0;
};

class Loop final : public Scheduler {
 public:
  // A new loop on sd-event; logger receives what a callback throws.
  static Result<std::unique_ptr<Loop>> New(std::shared_ptr<Logger> logger);
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // For attaching the bus.
  sd_event* Event() const { return event_; }

  TimePoint Now() override { return SystemNow(); }
  [[nodiscard]] Source At(TimePoint when, std::function<void()> fn) override;
  // Scheduler's After, called on the loop itself: no dispatch through the
  // interface (which UBSan checks with a pipe, and a server that ran out of
  // descriptors has none left to give).
  [[nodiscard]] Source After(Duration delay, std::function<void()> fn) { return At(SystemNow() + delay, std::move(fn)); }
  // Runs fn on the next iteration, after what is ready now.
  [[nodiscard]] Source Defer(std::function<void()> fn);
  // Calls fn with the readiness bits whenever fd is ready for what events
  // asks; an error or hang-up is reported whenever anything is asked, and must
  // be acted on or fn is called again at once.
  [[nodiscard]] Watch WatchFd(int fd, unsigned events, std::function<void(unsigned ready)> fn);

  // Runs until Exit; gives its status.
  int Run();
  // Ends Run with status after the current iteration.
  void Exit(int status);
  // One iteration, waiting at most timeout for something to be ready; for
  // tests and for a client that drive the loop themselves. True when it ran
  // something.
  bool RunOnce(Duration timeout);

  // Logs what a callback threw; for the loop's own trampolines and for other
  // C boundaries on the loop (the bus's).
  void ReportFailure(const char* what) noexcept;

 private:
  Loop(sd_event* event, std::shared_ptr<Logger> logger);

  sd_event* event_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace hushmere::base
