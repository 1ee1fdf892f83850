#include "base/loop.h"

#include <systemd/sd-event.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/sd.h"

namespace hushmere::base {
namespace {

// The error of a libsystemd call that gave -code.
Error sdError(const char* op, int code) { return Error::New(std::string(op) + ": " + std::strerror(code)); }

// The monotonic instant as sd-event counts it (microseconds), rounded up so
// that work never runs early. Before the epoch of the clock (never, in
// practice) is "now"; beyond the range is "never".
uint64_t monotonicMicros(const TimePoint& when) {
  const int64_t ns = when.Mono().time_since_epoch().count();
  if (ns <= 0) return 1;  // 0 would mean "disarmed" to some callers; 1 us is long past
  const uint64_t us = static_cast<uint64_t>(ns / 1000) + (ns % 1000 != 0 ? 1 : 0);
  // sd-event takes UINT64_MAX as infinity and refuses it for a time source;
  // one less is still never.
  return us >= std::numeric_limits<uint64_t>::max() - 1 ? std::numeric_limits<uint64_t>::max() - 1 : us;
}

// What a source calls: owned by its sd_event_source, freed by the source's
// destroy callback, so it lives until the source itself is gone even when
// the handle is dropped from inside the callback.
template <typename Fn>
struct callback {
  Loop* loop;
  Fn fn;
};

template <typename Fn>
void destroyCallback(void* userdata) {
  delete static_cast<callback<Fn>*>(userdata);
}

// Hands the new source's callback to the source; on failure frees it.
template <typename Fn>
Error adopt(sd_event_source* source, callback<Fn>* cb) {
  int r = sd_event_source_set_destroy_callback(source, &destroyCallback<Fn>);
  if (r < 0) {
    delete cb;
    sd_event_source_disable_unref(source);
    return sdError("sd_event_source_set_destroy_callback", -r);
  }
  return {};
}

// A Source over an sd_event_source, the handle being the source itself.
const Source::Ops kEventSourceOps = {
    [](void* handle) { sd_event_source_disable_unref(static_cast<sd_event_source*>(handle)); },
    [](const void* handle) {
      int enabled = SD_EVENT_OFF;
      return sd_event_source_get_enabled(static_cast<sd_event_source*>(const_cast<void*>(handle)), &enabled) >= 0 &&
             enabled != SD_EVENT_OFF;
    },
};

}  // namespace

void Watch::SetEvents(unsigned events) {
  events &= kReadable | kWritable;
  if (!handle_ || events == events_) return;
  events_ = events;
  auto* source = static_cast<sd_event_source*>(handle_);
  if (events == 0) {
    // With nothing asked, epoll would still report a hang-up: off altogether.
    sd_event_source_set_enabled(source, SD_EVENT_OFF);
    return;
  }
  sd_event_source_set_io_events(source, events);
  sd_event_source_set_enabled(source, SD_EVENT_ON);
}

void Watch::Cancel() {
  if (void* h = std::exchange(handle_, nullptr)) sd_event_source_disable_unref(static_cast<sd_event_source*>(h));
  events_ = 0;
}

Result<std::unique_ptr<Loop>> Loop::New(std::shared_ptr<Logger> logger) {
  sd_event* event = nullptr;
  int r = sd_event_new(&event);
  if (r < 0) return {nullptr, sdError("sd_event_new", -r)};
  std::unique_ptr<Loop> loop(new Loop(event, std::move(logger)));
  // sd-event makes the monotonic clock's timerfd with the first time source
  // and keeps it: made now, a timer can never fail later for want of a
  // descriptor, only of memory.
  sd_event_source* probe = nullptr;
  r = sd_event_add_time(event, &probe, CLOCK_MONOTONIC, std::numeric_limits<uint64_t>::max() - 1, 1, nullptr,
                        nullptr);
  if (r < 0) return {nullptr, sdError("sd_event_add_time", -r)};
  sd_event_source_disable_unref(probe);
  return {std::move(loop), {}};
}

Loop::Loop(sd_event* event, std::shared_ptr<Logger> logger) : event_(event), logger_(std::move(logger)) {}

Loop::~Loop() { sd_event_unref(event_); }

void Loop::ReportFailure(const char* what) noexcept {
  try {
    if (logger_) logger_->Error("failed running a loop callback", {{"error", std::string_view(what)}});
  } catch (...) {
    // No memory left to say so: the loop goes on.
  }
}

Source Loop::At(TimePoint when, std::function<void()> fn) {
  using Fn = std::function<void()>;
  auto* cb = new callback<Fn>{this, std::move(fn)};
  sd_event_source* source = nullptr;
  int r = sd_event_add_time(
      event_, &source, CLOCK_MONOTONIC, monotonicMicros(when), 1,
      [](sd_event_source*, uint64_t, void* userdata) -> int {
        auto* c = static_cast<callback<Fn>*>(userdata);
        try {
          c->fn();
        } catch (const std::exception& e) {
          c->loop->ReportFailure(e.what());
        }
        return 0;
      },
      cb);
  if (r < 0) {
    delete cb;
    throw std::system_error(-r, std::generic_category(), "sd_event_add_time");
  }
  if (Error err = adopt(source, cb)) throw std::runtime_error(err.Message());
  sd_event_source_set_description(source, "hushmere at");
  return Source(source, &kEventSourceOps);
}

Source Loop::Defer(std::function<void()> fn) {
  using Fn = std::function<void()>;
  auto* cb = new callback<Fn>{this, std::move(fn)};
  sd_event_source* source = nullptr;
  int r = sd_event_add_defer(
      event_, &source,
      [](sd_event_source*, void* userdata) -> int {
        auto* c = static_cast<callback<Fn>*>(userdata);
        try {
          c->fn();
        } catch (const std::exception& e) {
          c->loop->ReportFailure(e.what());
        }
        return 0;
      },
      cb);
  if (r < 0) {
    delete cb;
    throw std::system_error(-r, std::generic_category(), "sd_event_add_defer");
  }
  if (Error err = adopt(source, cb)) throw std::runtime_error(err.Message());
  sd_event_source_set_description(source, "hushmere defer");
  return Source(source, &kEventSourceOps);
}

Watch Loop::WatchFd(int fd, unsigned events, std::function<void(unsigned)> fn) {
  using Fn = std::function<void(unsigned)>;
  auto* cb = new callback<Fn>{this, std::move(fn)};
  sd_event_source* source = nullptr;
  events &= kReadable | kWritable;
  int r = sd_event_add_io(
      event_, &source, fd, events == 0 ? kReadable : events,
      [](sd_event_source*, int, uint32_t revents, void* userdata) -> int {
        auto* c = static_cast<callback<Fn>*>(userdata);
        try {
          c->fn(revents);
        } catch (const std::exception& e) {
          c->loop->ReportFailure(e.what());
        }
        return 0;
      },
      cb);
  if (r < 0) {
    delete cb;
    throw std::system_error(-r, std::generic_category(), "sd_event_add_io");
  }
  if (Error err = adopt(source, cb)) throw std::runtime_error(err.Message());
  sd_event_source_set_description(source, "hushmere watch");
  if (events == 0) sd_event_source_set_enabled(source, SD_EVENT_OFF);
  return Watch(source, events);
}

int Loop::Run() { return sd_event_loop(event_); }

void Loop::Exit(int status) { sd_event_exit(event_, status); }

bool Loop::RunOnce(Duration timeout) {
  const int64_t us = timeout.count() <= 0 ? 0 : (timeout.count() + 999) / 1000;
  return sd_event_run(event_, static_cast<uint64_t>(us)) > 0;
}

}  // namespace hushmere::base
