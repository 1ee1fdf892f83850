// The daemon's entry point: start-up order, the wait for a signal, and the
// shutdown in strict reverse order.
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "bus/connection.h"
#include "daemon/closer.h"
#include "daemon/dbus_hook.h"
#include "daemon/signals.h"
#include "daemon/socket_hook.h"
#include "daemon/usage.h"
#include "media/control.h"
#include "timer/timer.h"

using namespace hushmere;

namespace {

// Ends the process with exactly this status. exit() would run static
// destructors and atexit handlers while tasks may still run (a firing waiting
// on a slow player, an event being written, the signal receiver): one of them
// meeting a destroyed object could crash the process and turn a clean shutdown
// into a failure. _exit skips all of that; the streams are flushed first.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = daemon::HandleArguments(argc, argv)) return *status;
  daemon::SubscribeTerminationSignals();
  std::shared_ptr<base::Logger> logger = base::Logger::Stderr();
  logger->Info("Starting hushmere daemon");

  auto [connection, connErr] = bus::ConnectSession();
  if (connErr) {
    logger->Error("Failed to connect to dbus", {{"error", connErr}});
    exitNow(1);
  }
  logger->Info("Connected to D-Bus session bus");

  std::shared_ptr<media::ControlService> mediaControl = media::NewControlService(connection, logger);
  std::shared_ptr<timer::Timer> engine = timer::New(mediaControl, logger);

  auto [dbusCloser, dbusErr] = daemon::registerDBusHandler(logger, engine, connection);
  if (dbusErr) {
    logger->Error(dbusErr.Message());
    exitNow(1);
  }
  auto [socketCloser, socketErr] = daemon::registerSocketHandler(logger, engine);
  if (socketErr) {
    logger->Error(socketErr.Message());
    exitNow(1);
  }

  std::string signal = daemon::WaitForTerminationSignal();
  logger->Info("Shutdown signal received", {{"signal", signal}});

  daemon::logCloseError(*logger, "Socket controller", socketCloser);
  daemon::logCloseError(*logger, "D-Bus controller", dbusCloser);
  (void)engine->Close();
  bus::CloseConnection(connection);
  exitNow(0);
}
