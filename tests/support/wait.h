// Waiting for a condition with a deadline: tests never sleep to synchronise.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hushmere::testing {

using namespace std::chrono_literals;

// Generous for a noisy 2-core machine under sanitizers.
inline constexpr std::chrono::milliseconds kDefaultWait = 15s;

// Polls pred until it holds or timeout passes; true when it held.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDefaultWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace hushmere::testing
