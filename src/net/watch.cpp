#include "net/watch.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>

namespace hushmere::net {

static_assert(kReadable == G_IO_IN && kWritable == G_IO_OUT && kFailed == G_IO_ERR && kHungUp == G_IO_HUP);

namespace {

struct WatchSource {
  GSource source;
  FdWatch* owner;
};

}  // namespace

int FdWatch::dispatch(GSource* source, int (*)(void*), void*) {
  FdWatch* self = reinterpret_cast<WatchSource*>(source)->owner;
  if (!self->tag_) return G_SOURCE_CONTINUE;
  auto ready = static_cast<unsigned>(g_source_query_unix_fd(source, self->tag_));
  // The handler may destroy the watch: nothing of it is touched afterwards
  // (the source itself stays alive until this dispatch returns).
  if (ready) self->handler_(ready);
  return G_SOURCE_CONTINUE;
}

FdWatch::FdWatch(int fd, unsigned events, Handler handler) : fd_(fd), handler_(std::move(handler)) {
  static GSourceFuncs funcs = {nullptr, nullptr, &FdWatch::dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(WatchSource));
  reinterpret_cast<WatchSource*>(source_)->owner = this;
  // GLib blocks a source that cannot recurse for the length of its dispatch:
  // it takes the descriptor out of the poll set and puts it back, waking the
  // loop twice per dispatch. No handler here iterates the loop, so nothing
  // can recurse into it.
  g_source_set_can_recurse(source_, TRUE);
  SetEvents(events);
  g_source_attach(source_, nullptr);
}

FdWatch::~FdWatch() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

void FdWatch::SetEvents(unsigned events) {
  events &= kReadable | kWritable;
  if (events == events_ && (tag_ != nullptr) == (events != 0)) return;
  events_ = events;
  if (events == 0) {
    if (tag_) g_source_remove_unix_fd(source_, tag_);
    tag_ = nullptr;
  } else if (tag_) {
    g_source_modify_unix_fd(source_, tag_, static_cast<GIOCondition>(events));
  } else {
    tag_ = g_source_add_unix_fd(source_, fd_, static_cast<GIOCondition>(events));
  }
}

Alarm::Alarm(std::function<void()> handler) : handler_(std::move(handler)) {}

Alarm::~Alarm() { Cancel(); }

void Alarm::Cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

void Alarm::Start(std::chrono::milliseconds delay) {
  Cancel();
  auto ms = static_cast<guint>(std::clamp<int64_t>(delay.count(), 0, G_MAXUINT));
  source_ = g_timeout_source_new(ms);
  g_source_set_callback(source_, &Alarm::fire, this, nullptr);
  g_source_attach(source_, nullptr);
}

int Alarm::fire(void* data) {
  auto* self = static_cast<Alarm*>(data);
  // Disarmed first: the handler may start it again, or destroy it.
  g_source_unref(self->source_);
  self->source_ = nullptr;
  self->handler_();
  return G_SOURCE_REMOVE;
}

}  // namespace hushmere::net
