#include "timer/oneshot.h"

#include <glib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <map>
#include <utility>

namespace hushmere::timer {
namespace {

// A source that is ready from its ready time on; GLib computes the poll
// timeout from it, so no prepare or check function is needed.
gboolean dispatchReady(GSource*, GSourceFunc callback, gpointer data) {
  return callback ? callback(data) : G_SOURCE_REMOVE;
}

GSourceFuncs kReadyFuncs = {nullptr, nullptr, dispatchReady, nullptr, nullptr, nullptr};

// GLib rounds a ready time's poll timeout up to whole milliseconds, so a
// one-shot alone runs up to a millisecond late. One timerfd for all of them,
// armed for the earliest pending ready time, wakes the loop to the
// microsecond; GLib then finds that one-shot ready in the same iteration.
// Without a timerfd (none could be had) the ready times alone still bring
// every one-shot, only less precisely. Lives on the loop thread.
class Waker {
 public:
  static Waker& Get() {
    static Waker* const waker = new Waker();  // never destroyed: the loop outlives every user
    return *waker;
  }

  void Add(GSource* shot, gint64 readyUs) {
    pending_.emplace(readyUs, shot);
    rearm();
  }

  void Remove(GSource* shot) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second == shot) {
        pending_.erase(it);
        rearm();
        return;
      }
    }
  }

 private:
  struct WakerSource {
    GSource source;
    Waker* owner;
  };

  // Far enough for any sleep timer; beyond it a millisecond does not matter
  // and the kernel's clock arithmetic is not asked to saturate.
  static constexpr gint64 kPreciseWithinUs = gint64{100} * 366 * 24 * 3600 * 1000000;

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    Waker* self = reinterpret_cast<WakerSource*>(source)->owner;
    uint64_t expirations = 0;
    while (::read(self->fd_, &expirations, sizeof expirations) > 0) {
    }
    self->armedUs_ = 0;
    self->rearm();
    return G_SOURCE_CONTINUE;
  }

  bool open() {
    if (fd_ >= 0) return true;
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return false;  // tried again by the next one-shot
    static GSourceFuncs funcs = {nullptr, nullptr, &Waker::dispatch, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(WakerSource));
    reinterpret_cast<WakerSource*>(source)->owner = this;
    g_source_set_name(source, "hushmere one-shot waker");
    // Its dispatch never iterates the loop; without this GLib would take
    // the descriptor out of the poll set and back around every dispatch.
    g_source_set_can_recurse(source, TRUE);
    g_source_add_unix_fd(source, fd, G_IO_IN);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);  // the context keeps it for the process's life
    fd_ = fd;
    return true;
  }

  // Arms the timerfd for the earliest ready time still ahead, or disarms it.
  // One whose time has come needs no waking: GLib polls without waiting for
  // it.
  void rearm() {
    const gint64 now = g_get_monotonic_time();
    auto next = pending_.upper_bound(now);
    gint64 want = 0;  // 0: nothing to wake for
    if (next != pending_.end() && next->first - now <= kPreciseWithinUs) want = next->first;
    if (want == armedUs_) return;
    if (want != 0 && !open()) return;
    if (fd_ < 0) return;
    itimerspec deadline{};
    if (want != 0) {
      // GLib's monotonic time is CLOCK_MONOTONIC in microseconds; 0 would disarm.
      deadline.it_value.tv_sec = static_cast<time_t>(want / 1000000);
      deadline.it_value.tv_nsec = static_cast<long>(want % 1000000) * 1000;
      if (deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0) deadline.it_value.tv_nsec = 1;
    }
    if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &deadline, nullptr) == 0) armedUs_ = want;
  }

  int fd_ = -1;
  gint64 armedUs_ = 0;
  std::multimap<gint64, GSource*> pending_;  // a handful at most: the engine's and the wind-down's
};

// The monotonic instant (in µs, GLib's clock) at which a delay from now ends,
// rounded up so the routine never runs early, and saturating: a delay of
// centuries is simply never.
gint64 readyTime(base::Duration delay) {
  gint64 now = g_get_monotonic_time();
  if (delay <= base::Duration::zero()) return now;
  int64_t ns = delay.count();
  gint64 us = ns / 1000 + (ns % 1000 != 0 ? 1 : 0);
  if (us > G_MAXINT64 - now) return G_MAXINT64;
  return now + us;
}

// Takes the source out of the loop and out of the waker's list.
void retire(GSource* source) {
  if (g_source_is_destroyed(source)) return;
  Waker::Get().Remove(source);
  g_source_destroy(source);
}

class loopOneShot final : public OneShot {
 public:
  explicit loopOneShot(GSource* source) : source_(source) {}
  ~loopOneShot() override {
    retire(source_);
    g_source_unref(source_);
  }
  loopOneShot(const loopOneShot&) = delete;
  loopOneShot& operator=(const loopOneShot&) = delete;

  bool Stop() override {
    // The dispatch destroys the source before it runs the routine, so from
    // the routine on this finds it no longer pending.
    bool pending = !g_source_is_destroyed(source_);
    retire(source_);
    return pending;
  }

 private:
  GSource* source_;  // our reference; the context holds its own while attached
};

}  // namespace

std::shared_ptr<OneShot> StartOneShot(base::Duration delay, std::function<void()> fn) {
  GSource* source = g_source_new(&kReadyFuncs, sizeof(GSource));
  g_source_set_name(source, "hushmere one-shot");
  const gint64 ready = readyTime(delay);
  g_source_set_ready_time(source, ready);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Taken out first: the routine may drop the handle, which destroys
        // the source and with it this callback's data.
        std::function<void()> routine = std::move(*static_cast<std::function<void()>*>(data));
        retire(g_main_current_source());
        try {
          if (routine) routine();
        } catch (const std::exception& e) {
          g_warning("one-shot routine failed: %s", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  Waker::Get().Add(source, ready);
  return std::make_shared<loopOneShot>(source);
}

}  // namespace hushmere::timer
