#include "timer/oneshot.h"

#include <glib.h>

#include <exception>
#include <utility>

namespace hushmere::timer {
namespace {

// A source that is ready from its ready time on; GLib computes the poll
// timeout from it, so no prepare or check function is needed.
gboolean dispatchReady(GSource*, GSourceFunc callback, gpointer data) {
  return callback ? callback(data) : G_SOURCE_REMOVE;
}

GSourceFuncs kReadyFuncs = {nullptr, nullptr, dispatchReady, nullptr, nullptr, nullptr};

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
  GSource* source = g_source_new(&kReadyFuncs, sizeof(GSource));
  g_source_set_name(source, "hushmere one-shot");
  g_source_set_ready_time(source, readyTime(delay));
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
