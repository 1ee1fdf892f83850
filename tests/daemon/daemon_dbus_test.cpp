// The built daemon driven over its D-Bus service, with the gdbus command-line
// tool and a GDBus client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/daemon_runner.h"
#include "support/dbus_client.h"
#include "support/fake_player.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;

// Everything under dir with its inode, to tell whether anything was created,
// removed or replaced.
std::map<std::string, ino_t> snapshot(const fs::path& dir) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) out[it->path().string()] = st.st_ino;
  }
  return out;
}

RunResult gdbus(const PrivateBus& bus, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/gdbus"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, bus.Env());
}

RunResult gdbusCall(const PrivateBus& bus, const std::string& method, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"call", "--session",         "-d", "quorvel.Dozewick",
                                   "-o",   "/quorvel/Dozewick", "-m", "quorvel.Dozewick.Controller." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  return gdbus(bus, argv);
}

TEST(DaemonDBus, GdbusArmsQueriesAndCancelsTheTimer) {
  PrivateBus bus;
  TempDir dir;
  EnvChanges env = DaemonEnv(bus.Address(), dir, dir.File("hushmere.sock"));
  env["ENABLE_SOCKET_CONTROLLER"] = "0";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("INFO D-Bus controller registered name=quorvel.Dozewick path=/quorvel/Dozewick"))
      << daemon->Stderr();

  Subprocess monitor({"/usr/bin/gdbus", "monitor", "--session", "-d", "quorvel.Dozewick"}, bus.Env());
  ASSERT_TRUE(monitor.WaitForStdout("is owned by")) << monitor.Stdout() << monitor.Stderr();

  RunResult created = gdbusCall(bus, "CreateTimer", {"600", "true", "0"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "()");
  EXPECT_TRUE(monitor.WaitForStdout("/quorvel/Dozewick: quorvel.Dozewick.Controller.TimerConfigured ()"))
      << monitor.Stdout();

  RunResult got = gdbusCall(bus, "GetTimer");
  ASSERT_EQ(got.status, 0) << got.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got.out, m,
                               std::regex(R"(\(\(true, (?:int64 )?(\d+), (?:int64 )?(\d+), true, (?:int64 )?0\),\))")))
      << got.out;
  long long delta = std::stoll(m[1]) - std::stoll(m[2]);
  EXPECT_TRUE(delta == 600 || delta == 601) << got.out;
  EXPECT_EQ(gdbusCall(bus, "HasTimer").out, "(true,)");

  RunResult again = gdbusCall(bus, "CreateTimer", {"600", "true", "0"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("GDBus.Error:quorvel.Dozewick.Error.TimerAlreadyExists"), std::string::npos) << again.err;

  EXPECT_EQ(gdbusCall(bus, "CancelTimer").status, 0);
  EXPECT_TRUE(monitor.WaitForStdout("/quorvel/Dozewick: quorvel.Dozewick.Controller.TimerRemoved ()"))
      << monitor.Stdout();
  RunResult missing = gdbusCall(bus, "CancelTimer");
  EXPECT_NE(missing.err.find("GDBus.Error:quorvel.Dozewick.Error.TimerNotFound"), std::string::npos) << missing.err;

  // gdbus reads the argument types from our introspection document.
  RunResult introspect = gdbus(bus, {"introspect", "--session", "-d", "quorvel.Dozewick", "-o", "/quorvel/Dozewick"});
  ASSERT_EQ(introspect.status, 0) << introspect.err;
  EXPECT_NE(introspect.out.find("CreateTimer(in  x arg_0,"), std::string::npos) << introspect.out;
  EXPECT_NE(introspect.out.find("TimerFired();\n      TimerRemoved();\n      TimerConfigured();"), std::string::npos)
      << introspect.out;

  EXPECT_EQ(StopDaemon(*daemon), 0);
  auto records = DaemonRecords(*daemon);
  EXPECT_TRUE(
      RecordsInOrder(records, {"INFO Shutdown signal received signal=terminated", "INFO D-Bus controller closed"}));
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.find("D-Bus controller closed") != std::string::npos; }),
            1);
}

// A daemon with only its D-Bus front-end, registered on the bus.
std::unique_ptr<Subprocess> startDBusOnly(const PrivateBus& bus, const TempDir& dir) {
  EnvChanges env = DaemonEnv(bus.Address(), dir, dir.File("hushmere.sock"));
  env["ENABLE_SOCKET_CONTROLLER"] = "0";
  auto daemon = StartDaemon(env);
  EXPECT_TRUE(daemon->WaitForStderr("INFO D-Bus controller registered")) << daemon->Stderr();
  return daemon;
}

// Sends a call to the daemon's controller without waiting; its serial.
uint32_t sendToController(MessageLog& traffic, const char* method, GVariant* args = nullptr) {
  return traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", method, args);
}

GVariant* createArgs(int64_t seconds) {
  return g_variant_new("(xbx)", static_cast<gint64>(seconds), FALSE, static_cast<gint64>(0));
}

// An extend is a cancel and a create. With 200 of them in flight at once
// every client sees the replies and the signals in the engine's order, each
// reply ahead of the signal its call caused.
TEST(DaemonDBus, RepliesAndSignalsArriveInTheEngineOrder) {
  PrivateBus bus;
  TempDir dir;
  auto daemon = startDBusOnly(bus, dir);

  GConnection client = bus.Connect();
  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  using E = MessageLog::Entry;
  std::vector<E> want = {{E::kReply, sendToController(traffic, "CreateTimer", createArgs(600)), ""},
                         {E::kSignal, 0, "TimerConfigured"}};
  for (int i = 0; i < 200; ++i) {
    want.push_back({E::kReply, sendToController(traffic, "CancelTimer"), ""});
    want.push_back({E::kSignal, 0, "TimerRemoved"});
    want.push_back({E::kReply, sendToController(traffic, "CreateTimer", createArgs(600)), ""});
    want.push_back({E::kSignal, 0, "TimerConfigured"});
  }
  ASSERT_TRUE(traffic.WaitForEntries(want.size())) << traffic.Entries().size() << " of " << want.size();
  std::vector<E> got = traffic.Entries();
  EXPECT_EQ(got, want) << Describe(got);
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

// A call that comes while a firing waits on a player is parked, not lost and
// not answered early: it is answered once the firing has ended, after the
// signal the firing's end produced, and with what the engine holds then.
TEST(DaemonDBus, CallDuringAFiringIsAnsweredWhenTheFiringEnds) {
  PrivateBus bus;
  TempDir dir;
  FakePlayer player(bus, "slow");
  player.SetPauseMode(FakePlayer::PauseMode::Never);
  auto daemon = startDBusOnly(bus, dir);

  GConnection client = bus.Connect();
  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  using E = MessageLog::Entry;
  uint32_t create = sendToController(traffic, "CreateTimer", createArgs(1));
  ASSERT_TRUE(player.WaitForPauses(1)) << daemon->Stderr();
  uint32_t has = sendToController(traffic, "HasTimer");
  uint32_t cancel = sendToController(traffic, "CancelTimer");
  // Once the bus has answered a call sent after them, it has passed both on
  // to the daemon, ahead of the answer to the pause that the player's leaving
  // brings: the daemon sees them during the firing.
  ASSERT_TRUE(CallMethod(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId").ok);
  EXPECT_EQ(traffic.Entries(), (std::vector<E>{{E::kReply, create, ""}, {E::kSignal, 0, "TimerConfigured"}}))
      << Describe(traffic.Entries());

  player.Leave();
  ASSERT_TRUE(traffic.WaitForEntries(5)) << Describe(traffic.Entries()) << daemon->Stderr();
  EXPECT_EQ(traffic.Entries(), (std::vector<E>{{E::kReply, create, ""},
                                               {E::kSignal, 0, "TimerConfigured"},
                                               {E::kSignal, 0, "TimerRemoved"},
                                               {E::kReply, has, ""},
                                               {E::kError, cancel, "quorvel.Dozewick.Error.TimerNotFound"}}))
      << Describe(traffic.Entries());
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

TEST(DaemonDBus, SecondInstanceExitsWithoutTouchingTheSocket) {
  PrivateBus bus;
  TempDir dir;
  // A stale socket file at the path the second instance is told to use: a
  // socket front-end coming up there would probe it, remove it and bind anew.
  fs::path socketPath = dir.File("run/hushmere.sock");
  fs::create_directories(socketPath.parent_path());
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EnvChanges env = DaemonEnv(bus.Address(), dir, socketPath.string());
  EnvChanges firstEnv = env;
  firstEnv["ENABLE_SOCKET_CONTROLLER"] = "0";
  auto first = StartDaemon(firstEnv);
  ASSERT_TRUE(first->WaitForStderr("INFO D-Bus controller registered")) << first->Stderr();
  auto before = snapshot(dir.Path());
  ASSERT_EQ(before.size(), 2u);

  auto second = StartDaemon(env);
  EXPECT_EQ(second->WaitExit(), 1);
  ASSERT_TRUE(second->WaitOutputClosed());
  auto records = DaemonRecords(*second);
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "INFO Starting hushmere daemon",
                "INFO Connected to D-Bus session bus",
                "ERROR failed to start dbus: name already taken, another instance is running: quorvel.Dozewick",
            }));
  EXPECT_EQ(snapshot(dir.Path()), before);

  // The first instance still serves.
  GConnection client = bus.Connect();
  Reply has = CallController(client, "HasTimer");
  EXPECT_TRUE(has.ok) << has.errorName << has.transportError;
  EXPECT_EQ(StopDaemon(*first), 0);
}

TEST(DaemonDBus, SwitchedOffFrontEndLogsNothingAtShutdown) {
  PrivateBus bus;
  TempDir dir;
  EnvChanges env = DaemonEnv(bus.Address(), dir, dir.File("hushmere.sock"));
  env["ENABLE_DBUS_CONTROLLER"] = "yes";
  env["ENABLE_SOCKET_CONTROLLER"] = "0";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("INFO D-Bus controller disabled")) << daemon->Stderr();

  GConnection client = bus.Connect();
  Reply owner = CallMethod(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", "quorvel.Dozewick"));
  ASSERT_TRUE(owner.ok);
  EXPECT_EQ(owner.Text(), "(false,)");

  EXPECT_EQ(StopDaemon(*daemon), 0);
  auto records = DaemonRecords(*daemon);
  long shutdown = IndexOfRecord(records, "INFO Shutdown signal received");
  ASSERT_GE(shutdown, 0);
  for (size_t i = static_cast<size_t>(shutdown) + 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].find("D-Bus controller"), std::string::npos) << records[i];
  }
}

TEST(DaemonDBus, SocketFrontEndClosesBeforeTheDBusOne) {
  PrivateBus bus;
  TempDir dir;
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), dir, dir.File("hushmere.sock")));
  ASSERT_TRUE(daemon->WaitForStderr("INFO D-Bus controller registered")) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening")) << daemon->Stderr();
  EXPECT_EQ(StopDaemon(*daemon), 0);
  EXPECT_TRUE(
      RecordsInOrder(DaemonRecords(*daemon), {"INFO Socket controller closed", "INFO D-Bus controller closed"}));
}

}  // namespace
}  // namespace hushmere::testing
