// Tasks: threads of execution nobody joins. Each runs on a detached thread of
// its own, so a task that blocks on a lock never starves another one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace hushmere::base {

// Starts fn on a new detached thread. What fn touches must outlive it: capture
// shared ownership, never references to locals.
void Go(std::function<void()> fn);

// Waits until no task started by Go is running, or until the timeout passes;
// returns true when none is running. For tests that must not end while a task
// still touches their objects.
bool WaitTasksIdle(std::chrono::milliseconds timeout);

// A counter of running tasks with a wait for zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // Waits at most timeout; true when the count reached zero.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace hushmere::base
