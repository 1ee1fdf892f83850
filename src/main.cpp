// The daemon's entry point: start-up order, then the loop on which everything
// runs until a termination signal (or the loss of the bus) starts the
// shutdown in strict reverse order.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "base/log.h"
#include "bus/connection.h"
#include "bus/gerror.h"
#include "daemon/closer.h"
#include "daemon/dbus_hook.h"
#include "daemon/process.h"
#include "daemon/signals.h"
#include "daemon/socket_hook.h"
#include "daemon/usage.h"
#include "media/control.h"
#include "timer/timer.h"
#include "winddown/config.h"
#include "winddown/winddown.h"

using namespace hushmere;

namespace {

// Ends the process with exactly this status. exit() would run static
// destructors and atexit handlers while work may still be outstanding (a
// pause nobody waits for any more, GDBus's worker, the signal receiver): one
// of them meeting a destroyed object could crash the process and turn a clean
// shutdown into a failure. _exit skips all of that; the streams are flushed
// first.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// What the shutdown needs; lives in main's frame, which never returns.
struct daemonState {
  std::shared_ptr<base::Logger> logger;
  bus::Connection connection;
  std::shared_ptr<timer::Timer> engine;
  std::shared_ptr<winddown::WindDown> windDown;
  daemon::Closer socketCloser;
  daemon::Closer dbusCloser;
  bool shuttingDown = false;
};

// Runs on the loop, once. The whole shutdown is parked behind a firing in
// progress like any request, so that the firing's outcome (its events, an
// ERROR) comes before the front-ends close. Then the front-ends, the
// wind-down and the engine close; once the players have answered the restores
// of their volume (or a short bound passed; the loop runs meanwhile), the
// connection closes and the process exits.
void shutDown(daemonState& state, int status) {
  if (state.shuttingDown) return;
  state.shuttingDown = true;
  state.engine->Submit([&state, status] {
    daemon::logCloseError(*state.logger, "Socket controller", state.socketCloser);
    daemon::logCloseError(*state.logger, "D-Bus controller", state.dbusCloser);
    // Faded volumes go back and the warning goes away before the timer does.
    state.windDown->Close([&state, status] {
      bus::CloseConnection(state.connection);
      exitNow(status);
    });
    (void)state.engine->Close();
  });
}

// The bus went away under us: nothing we serve can work any more, and the
// socket file would keep the next daemon from starting. Shut down as for a
// signal and exit 1, so that the service manager starts us again.
void onConnectionClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto& state = *static_cast<daemonState*>(data);
  if (state.shuttingDown) return;
  try {
    base::Error err = error ? bus::FromGError(error) : base::Error::New("the connection is closed");
    state.logger->Error("Lost connection to D-Bus session bus", {{"error", err}});
  } catch (...) {
    // Out of memory for the log line: the shutdown matters more.
  }
  shutDown(state, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = daemon::HandleArguments(argc, argv)) return *status;
  daemon::OpenClosedStandardDescriptors();
  daemon::SubscribeTerminationSignals();
  daemon::RaiseOpenFileLimit();

  daemonState state;
  state.logger = base::Logger::Stderr();
  base::Logger& logger = *state.logger;
  logger.Info("Starting hushmere daemon");

  auto [windDownConfig, configErr] = winddown::ReadConfig();
  if (configErr) {
    logger.Error(configErr.Message());
    exitNow(1);
  }

  auto [connection, connErr] = bus::ConnectSession();
  if (connErr) {
    logger.Error("Failed to connect to dbus", {{"error", connErr}});
    exitNow(1);
  }
  state.connection = connection;
  logger.Info("Connected to D-Bus session bus");

  std::shared_ptr<media::ControlService> mediaControl = media::NewControlService(connection, state.logger);
  state.engine = timer::New(mediaControl, state.logger);
  state.windDown = winddown::New(connection, state.engine, state.logger, windDownConfig);

  // The hooks run here, on the loop thread before the loop runs, so that
  // the D-Bus methods and the socket are served by this loop.
  auto [dbusCloser, dbusErr] = daemon::registerDBusHandler(state.logger, state.engine, connection);
  if (dbusErr) {
    logger.Error(dbusErr.Message());
    exitNow(1);
  }
  state.dbusCloser = std::move(dbusCloser);
  auto [socketCloser, socketErr] = daemon::registerSocketHandler(state.logger, state.engine);
  if (socketErr) {
    logger.Error(socketErr.Message());
    exitNow(1);
  }
  state.socketCloser = std::move(socketCloser);

  // "closed" is emitted on this thread's default context, so the handler
  // runs on the loop even when the bus went away during start-up.
  g_signal_connect(connection.get(), "closed", G_CALLBACK(onConnectionClosed), &state);
  daemon::OnTerminationSignal([&state](const std::string& name) {
    if (state.shuttingDown) return;
    try {
      state.logger->Info("Shutdown signal received", {{"signal", name}});
    } catch (...) {
      // Out of memory for the log line: the shutdown matters more.
    }
    shutDown(state, 0);
  });

  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  g_main_loop_run(loop);  // never returns: the shutdown ends the process
  exitNow(0);
}
