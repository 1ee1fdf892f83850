#include "timer/oneshot.h"

#include <glib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace hushmere::timer {
namespace {

// A source that is ready from its ready time on; GLib computes the poll
// timeout from it, so no prepare or check function is needed. GLib rounds
// that timeout up to whole milliseconds, so the source also watches a timerfd
// armed for the same instant, which wakes the loop to the microsecond; when
// no timerfd can be had, the ready time alone still brings it, up to a
// millisecond late.
struct ReadySource {
  GSource source;
  int timerFd;
};

gboolean dispatchReady(GSource*, GSourceFunc callback, gpointer data) {
  return callback ? callback(data) : G_SOURCE_REMOVE;
}

void finalizeReady(GSource* source) {
  int fd = reinterpret_cast<ReadySource*>(source)->timerFd;
  if (fd >= 0) ::close(fd);
}

GSourceFuncs kReadyFuncs = {nullptr, nullptr, dispatchReady, finalizeReady, nullptr, nullptr};

// Far enough for any sleep timer; beyond it the millisecond does not matter
// and the kernel's clock arithmetic is not asked to saturate.
constexpr gint64 kPreciseWithinUs = gint64{100} * 366 * 24 * 3600 * 1000000;

void armTimerFd(GSource* source, gint64 readyUs) {
  auto* ready = reinterpret_cast<ReadySource*>(source);
  ready->timerFd = -1;
  if (readyUs - g_get_monotonic_time() > kPreciseWithinUs) return;
  // GLib's monotonic time is CLOCK_MONOTONIC in microseconds.
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(readyUs / 1000000);
  spec.it_value.tv_nsec = static_cast<long>(readyUs % 1000000) * 1000;
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm it
  if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    ::close(fd);
    return;
  }
  ready->timerFd = fd;
  g_source_add_unix_fd(source, fd, G_IO_IN);
}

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

class loopOneShot final : public OneShot {
 public:
  explicit loopOneShot(GSource* source) : source_(source) {}
  ~loopOneShot() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  loopOneShot(const loopOneShot&) = delete;
  loopOneShot& operator=(const loopOneShot&) = delete;

  bool Stop() override {
    // The dispatch destroys the source before it runs the routine, so from
    // the routine on this finds it no longer pending.
    bool pending = !g_source_is_destroyed(source_);
    g_source_destroy(source_);
    return pending;
  }

 private:
  GSource* source_;  // our reference; the context holds its own while attached
};

}  // namespace

std::shared_ptr<OneShot> StartOneShot(base::Duration delay, std::function<void()> fn) {
  GSource* source = g_source_new(&kReadyFuncs, sizeof(ReadySource));
  g_source_set_name(source, "hushmere one-shot");
  const gint64 ready = readyTime(delay);
  g_source_set_ready_time(source, ready);
  armTimerFd(source, ready);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Taken out first: the routine may drop the handle, which destroys
        // the source and with it this callback's data.
        std::function<void()> routine = std::move(*static_cast<std::function<void()>*>(data));
        g_source_destroy(g_main_current_source());
        try {
          if (routine) routine();
        } catch (const std::exception& e) {
          g_warning("one-shot routine failed: %s", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  return std::make_shared<loopOneShot>(source);
}

}  // namespace hushmere::timer
