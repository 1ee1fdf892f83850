// The daemon's entry point: start-up order, then the one loop on which
// everything runs until a termination signal (or the loss of the bus) starts
// the shutdown in strict reverse order.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/night.h"
#include "app/operations.h"
#include "base/log.h"
#include "base/loop.h"
#include "bus/connection.h"
#include "daemon/closer.h"
#include "daemon/dbus_hook.h"
#include "daemon/process.h"
#include "daemon/signals.h"
#include "daemon/socket_hook.h"
#include "daemon/usage.h"
#include "media/control.h"
#include "power/logind.h"
#include "settings/settings.h"
#include "state/fade_state.h"
#include "state/store.h"
#include "state/timer_state.h"
#include "timer/timer.h"
#include "winddown/config.h"
#include "winddown/rewind.h"
#include "winddown/then.h"
#include "winddown/winddown.h"

using namespace hushmere;

namespace {

// Ends the process with exactly this status. exit() would run static
// destructors and atexit handlers while loop work may still be outstanding
// (a pause nobody waits for any more): one of them meeting a destroyed
// object could crash the process and turn a clean shutdown into a failure.
// _exit skips all of that; the streams are flushed first.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// What the shutdown needs; lives in main's frame, which never returns.
struct daemonState {
  std::shared_ptr<base::Logger> logger;
  std::unique_ptr<base::Loop> loop;
  base::Watch signals;
  bus::ConnectionPtr connection;
  std::shared_ptr<timer::Timer> engine;
  std::shared_ptr<app::Outbox> outbox;
  std::shared_ptr<winddown::WindDown> windDown;
  std::shared_ptr<settings::Store> settings;
  std::shared_ptr<winddown::Rewind> rewind;
  std::shared_ptr<winddown::Then> then;  // the action after a firing
  std::shared_ptr<app::Night> night;     // the night window
  std::unique_ptr<state::TimerSaver> timerSaver;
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
    // The engine's closing removes the timer: the saved one stays for the
    // next start.
    state.timerSaver->Detach();
    daemon::logCloseError(*state.logger, "Socket controller", state.socketCloser);
    daemon::logCloseError(*state.logger, "D-Bus controller", state.dbusCloser);
    state.night->Close();
    state.then->Close();
    // Faded volumes go back and the warning goes away before the timer does.
    state.rewind->Close();
    state.windDown->Close([&state, status] {
      // Waits until the bus has taken what is queued: the last step.
      state.connection->Close();
      exitNow(status);
    });
    (void)state.engine->Close();
  });
}

// Volumes a killed daemon's fade left lowered go back first, so that a fade
// of the restored timer starts from them. Start-up waits for it on the loop
// (the players' calls have their time limits).
void restoreFadeVolumes(base::Loop& loop, const std::shared_ptr<state::Store>& store,
                        const std::shared_ptr<media::Players>& players, const std::shared_ptr<base::Logger>& logger) {
  bool restored = false;
  state::RestoreFadeVolumes(store, players, logger, [&restored] { restored = true; });
  while (!restored) loop.RunOnce(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = daemon::HandleArguments(argc, argv)) return *status;
  daemon::OpenClosedStandardDescriptors();
  base::Error signalErr = daemon::SubscribeTerminationSignals();
  daemon::RaiseOpenFileLimit();

  daemonState state;
  state.logger = base::Logger::Stderr();
  base::Logger& logger = *state.logger;
  logger.Info("Starting hushmere daemon");
  if (signalErr) {
    logger.Error("Failed to watch for signals", {{"error", signalErr}});
    exitNow(1);
  }

  auto [loop, loopErr] = base::Loop::New(state.logger);
  if (loopErr) {
    logger.Error("Failed to start the event loop", {{"error", loopErr}});
    exitNow(1);
  }
  state.loop = std::move(loop);
  auto [windDownConfig, configErr] = winddown::ReadConfig();
  if (configErr) {
    logger.Error(configErr.Message());
    exitNow(1);
  }
  // The settings file, with the variables just checked over it; no file is
  // no change at all.
  auto [settingsRead, settingsErr] = settings::Load(settings::DefaultPath());
  if (settingsErr) {
    logger.Error(settingsErr.Message());
    exitNow(1);
  }
  auto settingsStore = std::make_shared<settings::Store>(settings::DefaultPath(), std::move(settingsRead));
  state.settings = settingsStore;

  auto [connection, connErr] = bus::Connection::OpenSession(*state.loop);
  if (connErr) {
    logger.Error("Failed to connect to dbus", {{"error", connErr}});
    exitNow(1);
  }
  state.connection = connection;
  logger.Info("Connected to D-Bus session bus");

  std::shared_ptr<media::Players> players = media::NewControlService(connection, state.logger);
  state.engine = timer::New(players, state.logger, *state.loop);
  // The players to leave alone follow the settings, also after a reload.
  state.engine->SetLeaveAlone(settingsStore->Current().leaveAlone);

  // Each timer carries its own lengths, resolved from the settings when it
  // is armed.
  winddown::Options windDownOptions;
  windDownOptions.perTimer = true;
  // The volumes a fade lowers are saved, to be given back after a crash.
  auto store = std::make_shared<state::Store>(state::DefaultDirectory(), state.logger);
  windDownOptions.fadeJournal = std::make_shared<state::FadeSaver>(store, state.logger);
  state.windDown = winddown::New(players, connection, state.engine, state.logger, *state.loop, windDownConfig,
                                 windDownOptions);
  // Registers with the engine; watches nothing until a timer with a rewind pauses players.
  state.rewind = winddown::Rewind::New(players, state.engine, state.logger);
  state.outbox = std::make_shared<app::Outbox>(state.engine);
  {
    // The action after a firing and the night window; each stays off the
    // bus (the system bus too) until a timer's choice or the settings ask.
    state.then = winddown::Then::New(players, winddown::NewBusNotifier(connection, std::chrono::seconds(5)),
                                     state.engine, power::NewLogind(*state.loop, std::chrono::seconds(25)),
                                     state.logger, *state.loop);
    state.outbox->OnTimerRequest([then = state.then] { then->ClientRequest(); });
    state.night = app::Night::New(connection, state.logger, state.engine, state.outbox, base::SystemNow,
                                  *settingsStore);
  }
  // A reload reaches the players left alone and the night window at once.
  settingsStore->OnChange([engine = state.engine, night = state.night](const settings::Settings& now) {
    engine->SetLeaveAlone(now.leaveAlone);
    night->SettingsChanged();
  });
  auto [dbusCloser, dbusErr] =
      daemon::registerDBusHandler(state.logger, state.engine, state.outbox, connection, settingsStore);
  if (dbusErr) {
    logger.Error(dbusErr.Message());
    exitNow(1);
  }
  state.dbusCloser = std::move(dbusCloser);
  // Only once the name is ours, so that a second daemon, which stops at the
  // name, never touches the first one's timer or its players' volumes; and
  // before the socket opens. The volumes first: a restored timer may start
  // its fade at once, from the volumes given back.
  restoreFadeVolumes(*state.loop, store, players, state.logger);
  state.timerSaver = std::make_unique<state::TimerSaver>(store, state.engine, state.outbox, state.logger, *state.loop);
  state::RestoreTimer(*store, *state.engine, logger, *state.loop);
  auto [socketCloser, socketErr] =
      daemon::registerSocketHandler(state.logger, state.engine, state.outbox, *state.loop, {}, settingsStore);
  if (socketErr) {
    logger.Error(socketErr.Message());
    exitNow(1);
  }
  state.socketCloser = std::move(socketCloser);

  // The bus went away under us: nothing we serve can work any more, and the
  // socket file would keep the next daemon from starting. Shut down as for a
  // signal and exit 1, so that the service manager starts us again.
  connection->OnLost([&state](const base::Error& err) {
    if (state.shuttingDown) return;
    try {
      state.logger->Error("Lost connection to D-Bus session bus", {{"error", err}});
    } catch (...) {
      // Out of memory for the log line: the shutdown matters more.
    }
    shutDown(state, 1);
  });

  // A signal that came during start-up waited in its queue: the shutdown
  // follows as soon as the loop runs.
  state.signals = daemon::OnTerminationSignal(*state.loop, [&state](const std::string& name) {
    if (state.shuttingDown) return;
    try {
      state.logger->Info("Shutdown signal received", {{"signal", name}});
    } catch (...) {
      // Out of memory for the log line: the shutdown matters more.
    }
    shutDown(state, 0);
  });

  exitNow(state.loop->Run());  // the shutdown ends the process before this returns
}
