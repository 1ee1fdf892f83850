// Driving the daemon's loop from a test: a test makes a TestLoop (normally a
// fixture member, before anything that uses the loop) and waits with
// PumpUntil, which runs that loop, and the thread's default GMainContext for
// the test's own GIO clients, until a condition holds or a deadline passes.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/loop.h"
#include "bus/connection.h"
#include "wait.h"

namespace hushmere::testing {

class TestLoop {
 public:
  explicit TestLoop(std::shared_ptr<base::Logger> logger = nullptr) {
    auto [loop, err] = base::Loop::New(std::move(logger));
    if (err) throw std::runtime_error(err.Message());
    loop_ = std::move(loop);
    previous_ = current();
    current() = this;
  }
  ~TestLoop() { current() = previous_; }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  base::Loop& operator*() const { return *loop_; }
  base::Loop* operator->() const { return loop_.get(); }
  base::Loop& Get() const { return *loop_; }

  // A connection of the daemon's kind to the bus at address, on this loop.
  bus::ConnectionPtr Connect(const std::string& address) const {
    auto [conn, err] = bus::Connection::Open(*loop_, address);
    if (err) throw std::runtime_error("connecting the loop to the bus: " + err.Message());
    return conn;
  }

  // One round: what is ready on the loop and on the default context, waiting
  // at most a little for the loop.
  void Iterate(std::chrono::milliseconds wait = std::chrono::milliseconds(2)) const {
    loop_->RunOnce(wait);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static TestLoop*& current() {
    static TestLoop* loop = nullptr;
    return loop;
  }

 private:
  std::unique_ptr<base::Loop> loop_;
  TestLoop* previous_ = nullptr;
};

// Runs the current TestLoop (and the default GMainContext) until pred holds
// or timeout passes; true when it held.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDefaultWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (TestLoop* loop = TestLoop::current()) {
      loop->Iterate();
    } else {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Runs what is ready now, without waiting.
inline void PumpPending() {
  if (TestLoop* loop = TestLoop::current()) {
    while ((*loop)->RunOnce(base::Duration::zero())) {
    }
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace hushmere::testing
