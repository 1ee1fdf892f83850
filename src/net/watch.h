// Loop sources on the daemon's loop (the default GMainContext) for the
// socket layer: a descriptor watch and a one-shot alarm. Their handlers run on
// the thread that iterates the loop. Destroying one removes its source: from
// then on its handler is never called, also when that happens inside the
// handler itself.
#pragma once

#include <chrono>
#include <functional>

typedef struct _GSource GSource;

namespace hushmere::net {

// Readiness bits, as GLib's GIOCondition has them.
inline constexpr unsigned kReadable = 1;   // G_IO_IN
inline constexpr unsigned kWritable = 4;   // G_IO_OUT
inline constexpr unsigned kFailed = 8;     // G_IO_ERR
inline constexpr unsigned kHungUp = 16;    // G_IO_HUP

class FdWatch {
 public:
  // Called with the readiness bits; an error or hang-up is reported whenever
  // the watch asks for anything, and must be acted on (read or write to learn
  // it) or the handler is called again at once.
  using Handler = std::function<void(unsigned ready)>;

  // Watches fd for events (kReadable, kWritable or both; 0 watches nothing).
  // The descriptor stays the caller's and must outlive the watch.
  FdWatch(int fd, unsigned events, Handler handler);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Changes what is watched; 0 stops watching the descriptor altogether, so
  // a peer's hang-up is not reported until something is asked for again.
  void SetEvents(unsigned events);
  unsigned Events() const { return events_; }

 private:
  static int dispatch(GSource* source, int (*)(void*), void*);

  int fd_;
  unsigned events_ = 0;
  Handler handler_;
  GSource* source_;
  void* tag_ = nullptr;  // the descriptor's tag in source_ while watched
};

// Calls handler once, after delay, unless it is destroyed or cancelled first.
class Alarm {
 public:
  explicit Alarm(std::function<void()> handler);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // (Re)arms it: the handler runs once, delay from now.
  void Start(std::chrono::milliseconds delay);
  void Cancel();
  bool Armed() const { return source_ != nullptr; }

 private:
  static int fire(void* self);

  std::function<void()> handler_;
  GSource* source_ = nullptr;
};

}  // namespace hushmere::net
