#include "base/task.h"

#include <thread>

namespace hushmere::base {
namespace {

// Never destroyed: tasks may still be running while the process exits.
WaitGroup& allTasks() {
  static WaitGroup* const wg = new WaitGroup();
  return *wg;
}

}  // namespace

void Go(std::function<void()> fn) {
  allTasks().Add();
  std::thread([fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before the task counts as ended
    allTasks().Done();
  }).detach();
}

bool WaitTasksIdle(std::chrono::milliseconds timeout) { return allTasks().WaitFor(timeout); }

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

}  // namespace hushmere::base
