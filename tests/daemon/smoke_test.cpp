/*
 * Starts the built daemon on a private bus, waits until it reports its bus connection, then checks
 * that SIGTERM ends it with status 0.
 */
#include <gtest/gtest.h>

#include "support/daemon_runner.h"
#include "support/private_bus.h"

namespace hushmere::testing {
namespace {

TEST(DaemonProcess, StartsOnPrivateBusAndStopsOnSigterm) {
  PrivateBus bus;
  auto daemon = StartDaemon(bus.Env());
  ASSERT_TRUE(daemon->WaitForStderr("Connected to D-Bus session bus")) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitExit(), 0);
}

}  // namespace
}  // namespace hushmere::testing
