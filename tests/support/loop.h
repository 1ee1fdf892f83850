// Driving the daemon's event loop (the default GMainContext) from a test:
// the test thread iterates it until a condition holds or a deadline passes.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "wait.h"

namespace hushmere::testing {

// Iterates the default main context until pred holds or timeout passes;
// true when it held. Never sleeps longer than the next source is due.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDefaultWait) {
  GMainContext* context = g_main_context_default();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Bounded so that a condition set by another thread is seen promptly.
    g_main_context_iteration(context, FALSE);
    if (!g_main_context_pending(context)) {
      GSource* wake = g_timeout_source_new(5);
      g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }
}

// Runs every source that is ready now, without blocking.
inline void PumpPending() {
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

}  // namespace hushmere::testing
