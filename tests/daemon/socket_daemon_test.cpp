// The built daemon driven over its control socket.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "support/daemon_runner.h"
#include "support/private_bus.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"
#include "wire/json.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;

// symlink_status does not follow links, so a dangling link or a socket file still counts as
// existing.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Inode of the path itself, not of a link target, or 0 when it is missing; an unchanged inode
// shows the file was neither removed nor replaced.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A client that keeps event lines apart from the answers to its lines.
struct Session {
  explicit Session(std::unique_ptr<SocketClient> c) : client(std::move(c)) {}

  std::unique_ptr<SocketClient> client;
  // A multiset because tests compare the events without regard to order.
  std::multiset<std::string> events;

  // Sends the line, then returns the first line that is not an event; nullopt if sending fails or
  // the connection ends.
  std::optional<std::string> Ask(const std::string& line) {
    if (!client->SendLine(line)) return std::nullopt;
    return answer();
  }
  std::optional<std::string> answer() {
    for (;;) {
      std::optional<std::string> l = client->ReadLine();
      // A line starting with {"event": is set aside; any other line, or the end of input, is the
      // answer.
      if (!l || !l->starts_with(R"({"event":)")) return l;
      events.insert(*l);
    }
  }
  // Waits until count events have arrived in all.
  bool WaitEvents(size_t count) {
    // Events already set aside by Ask count toward count, and every line read here is stored as an
    // event; false if the connection ends first.
    while (events.size() < count) {
      std::optional<std::string> l = client->ReadLine();
      if (!l) return false;
      events.insert(*l);
    }
    return true;
  }
};

// StopDaemon must report exit status 0; the daemon's stderr is shown if not.
void stop(Subprocess& daemon) { EXPECT_EQ(StopDaemon(daemon), 0) << daemon.Stderr(); }

// A new client at path gets its answer.
void expectServes(const std::string& path) {
  Session s(SocketClient::Connect(path));
  ASSERT_NE(s.client, nullptr);
  // "has" answers false while no timer exists.
  EXPECT_EQ(s.Ask("has"), R"({"ok":true,"result":false})");
}

// A bus and a directory of the test's own; path is where a test that names
// the socket puts it.
class DaemonSocket : public ::testing::Test {
 protected:
  PrivateBus bus;
  TempDir dir;
  // Built from dir, which is declared above it and is therefore already constructed.
  const std::string path = dir.File("hushmere.sock");
};

TEST_F(DaemonSocket, WorkedExchangeThenCleanShutdown) {
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), dir, path));
  // Clients connect only after the daemon logs that it is listening on exactly this path.
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening path=" + path)) << daemon->Stderr();

  Session a(SocketClient::Connect(path));
  Session b(SocketClient::Connect(path));
  ASSERT_NE(a.client, nullptr);
  ASSERT_NE(b.client, nullptr);
  // b is served once, so it is surely among the clients when events go out.
  EXPECT_EQ(b.Ask("has"), R"({"ok":true,"result":false})");

  EXPECT_EQ(a.Ask("has"), R"({"ok":true,"result":false})");
  // Taken before the create, so createdAtUnix can be compared with it below within a 60-second
  // margin.
  auto before = std::chrono::system_clock::now();
  // fireInSeconds 600, waitForTrackFinish true, maxWaitSeconds 120, as GET reports back below.
  EXPECT_EQ(a.Ask("create 600 true 120"), R"({"ok":true})");
  std::optional<std::string> got = a.Ask("GET");
  ASSERT_TRUE(got);
  wire::Json j = wire::Json::parse(*got);
  EXPECT_EQ(j["ok"], true);
  const wire::Json& r = j["result"];
  EXPECT_EQ(r["exists"], true);
  EXPECT_EQ(r["waitForTrackFinish"], true);
  EXPECT_EQ(r["maxWaitSeconds"], 120);
  int64_t created = r["createdAtUnix"].get<int64_t>();
  int64_t fireAt = r["fireAtUnix"].get<int64_t>();
  // Both stamps are whole seconds, so the difference is allowed to be 600 or 601.
  EXPECT_TRUE(fireAt - created == 600 || fireAt - created == 601) << *got;
  EXPECT_NEAR(static_cast<double>(created),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()),
              60.0);
  // Members in this order, nothing else.
  EXPECT_EQ(*got, R"({"ok":true,"result":{"exists":true,"fireAtUnix":)" + std::to_string(fireAt) +
                      R"(,"createdAtUnix":)" + std::to_string(created) +
                      R"(,"waitForTrackFinish":true,"maxWaitSeconds":120}})");

  // A second create while a timer exists fails; this error carries only a name, no message.
  EXPECT_EQ(a.Ask("create 30"), R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerAlreadyExists"}})");
  EXPECT_EQ(a.Ask("frobnicate now"),
            R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.UnknownCommand","message":"unknown command \"frobnicate\""}})");
  EXPECT_EQ(a.Ask("create ten"),
            R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.InvalidArguments","message":"fireInSeconds must be an integer"}})");
  EXPECT_EQ(a.Ask(""),
            R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.EmptyCommand","message":"command cannot be empty"}})");
  // Cancel_Timer removes the timer, so the plain cancel that follows finds none.
  EXPECT_EQ(a.Ask("Cancel_Timer"), R"({"ok":true})");
  EXPECT_EQ(a.Ask("cancel"), R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerNotFound"}})");

  // Exactly one event each: the failed create and the rejected commands add no events.
  const std::multiset<std::string> both = {R"({"event":"TimerConfigured"})", R"({"event":"TimerRemoved"})"};
  // WaitEvents also counts events that Ask calls have already set aside.
  ASSERT_TRUE(a.WaitEvents(2));
  EXPECT_EQ(a.events, both);
  ASSERT_TRUE(b.WaitEvents(2));
  EXPECT_EQ(b.events, both);

  // Log lines can lag behind the answers, so each is waited for rather than read once.
  EXPECT_TRUE(daemon->WaitForStderr("INFO Timer created from socket fire_at="));
  EXPECT_TRUE(daemon->WaitForStderr(
      "WARN Failed to create timer from socket fire_in_seconds=30 wait_for_track_finish=false max_wait_seconds=0 "
      "error=\"timer already exists\""));
  EXPECT_TRUE(daemon->WaitForStderr(
      R"(WARN Rejected socket command error=UnknownCommand message="unknown command \"frobnicate\"")"));
  EXPECT_TRUE(daemon->WaitForStderr("INFO Timer cancelled from socket"));

  // Shutdown with both clients still connected.
  stop(*daemon);
  // Each client sees the daemon close its connection during shutdown.
  EXPECT_TRUE(a.client->WaitClosed());
  EXPECT_TRUE(b.client->WaitClosed());
  // A clean stop removes the socket file.
  EXPECT_FALSE(exists(path));
  auto records = DaemonRecords(*daemon);
  EXPECT_TRUE(RecordsInOrder(
      records, {"INFO Shutdown signal received", "INFO Socket controller closed", "INFO D-Bus controller closed"}));
  EXPECT_EQ(IndexOfRecord(records, "Removed socket file"), -1);
  EXPECT_EQ(IndexOfRecord(records, "Failed to close component"), -1);
}

TEST_F(DaemonSocket, PathFromTheEnvironment) {
  struct Case {
    const char* name;
    EnvChanges changes;
    std::string listensOn;
  };
  const std::string tail = "/veltmoor/hushmere/hushmere.sock";
  // From the expectations, DaemonEnv points XDG_CONFIG_HOME, HOME and TMPDIR at config, home and
  // tmp under dir. An empty XDG_CONFIG_HOME falls back to HOME/.config, and with both unset TMPDIR
  // is used.
  const std::vector<Case> cases = {
      {"override wins over every base",
       {{"SOCKET_CONTROLLER_PATH", dir.File("other/ctl.sock")}},
       dir.File("other/ctl.sock")},
      {"override used unchanged, not cleaned",
       {{"SOCKET_CONTROLLER_PATH", dir.Path() + "//sub/./ctl.sock"}},
       dir.Path() + "//sub/./ctl.sock"},
      {"default under XDG_CONFIG_HOME", {}, dir.File("config") + tail},
      {"default under HOME", {{"XDG_CONFIG_HOME", ""}}, dir.File("home/.config") + tail},
      {"default under TMPDIR", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}}, dir.File("tmp") + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No socket path here, so the daemon chooses its own unless the case sets
    // SOCKET_CONTROLLER_PATH.
    EnvChanges env = DaemonEnv(bus.Address(), dir);
    for (const auto& [k, v] : c.changes) env[k] = v;
    // Each case stands alone: only what it made may exist.
    for (const char* sub : {"config", "home", "tmp", "other", "sub"}) fs::remove_all(dir.File(sub));

    auto daemon = StartDaemon(env);
    ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening path=" + c.listensOn)) << daemon->Stderr();
    expectServes(c.listensOn);
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(c.listensOn).parent_path().c_str(), &st), 0);
    // Whatever base is chosen, the socket's directory is made owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t made = 0;
    // exists gives a bool, so the sum counts how many of the five directories exist.
    for (const char* sub : {"config", "home", "tmp", "other", "sub"}) made += exists(dir.File(sub));
    EXPECT_EQ(made, 1u) << "only the directory of the path in use is created";
    stop(*daemon);
    // Every case's daemon removes its socket file when stopped.
    EXPECT_FALSE(exists(c.listensOn));
  }
}

TEST_F(DaemonSocket, EmptyPathIsUsedNotTheDefault) {
  // An explicit empty path is listened on as it stands, and no default directory is made for it.
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), dir, ""));
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening path=\"\"")) << daemon->Stderr();
  EXPECT_FALSE(exists(dir.File("config")));
  stop(*daemon);
  EXPECT_TRUE(daemon->WaitForStderr("INFO Socket controller closed"));
}

TEST_F(DaemonSocket, SwitchedOffLeavesTheDefaultPathAlone) {
  // A plain file sits at the default path; its inode is taken to show later that it was left in
  // place.
  std::string defaultPath = dir.File("config/veltmoor/hushmere/hushmere.sock");
  fs::create_directories(fs::path(defaultPath).parent_path());
  std::ofstream(defaultPath) << "keep";
  ino_t before = inode(defaultPath);
  EnvChanges env = DaemonEnv(bus.Address(), dir);
  env["ENABLE_SOCKET_CONTROLLER"] = "0";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller disabled")) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForStderr("INFO D-Bus controller registered")) << daemon->Stderr();
  stop(*daemon);
  // The same inode: the file was neither removed nor replaced.
  EXPECT_EQ(inode(defaultPath), before);
  auto records = DaemonRecords(*daemon);
  EXPECT_EQ(IndexOfRecord(records, "Socket controller closed"), -1);
  EXPECT_EQ(IndexOfRecord(records, "Socket controller listening"), -1);
}

TEST_F(DaemonSocket, SecondDaemonOnALiveSocketFailsAndTheFirstKeepsServing) {
  EnvChanges env = DaemonEnv(bus.Address(), dir, path);
  auto first = StartDaemon(env);
  ASSERT_TRUE(first->WaitForStderr("INFO Socket controller listening")) << first->Stderr();
  ino_t before = inode(path);

  // The first daemon still holds the bus name, so the second must fail at the socket, not at
  // D-Bus.
  env["ENABLE_DBUS_CONTROLLER"] = "0";
  auto second = StartDaemon(env);
  EXPECT_EQ(second->WaitExit(), 1);
  ASSERT_TRUE(second->WaitOutputClosed());
  auto records = DaemonRecords(*second);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "ERROR failed to listen on socket: socket path \"" + path + "\" is already in use");

  // The live socket is not replaced by the failed start.
  EXPECT_EQ(inode(path), before);
  expectServes(path);
  stop(*first);
  // The probe's connection came and went without a word in the log.
  for (const std::string& r : DaemonRecords(*first)) {
    EXPECT_EQ(r.find("WARN"), std::string::npos) << r;
    EXPECT_EQ(r.find("ERROR"), std::string::npos) << r;
  }
}

TEST_F(DaemonSocket, SocketLeftByAKilledDaemonIsReplaced) {
  EnvChanges env = DaemonEnv(bus.Address(), dir, path);
  {
    auto killed = StartDaemon(env);
    ASSERT_TRUE(killed->WaitForStderr("INFO Socket controller listening")) << killed->Stderr();
    // SIGKILL gives no chance to remove the socket file, so a stale one is left behind.
    killed->Signal(SIGKILL);
    killed->WaitExit();
  }
  ASSERT_TRUE(exists(path));
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening")) << daemon->Stderr();
  expectServes(path);
  stop(*daemon);
  EXPECT_FALSE(exists(path));
  // Replacing the stale socket raises no warning.
  EXPECT_EQ(IndexOfRecord(DaemonRecords(*daemon), "WARN"), -1);
}

TEST_F(DaemonSocket, DirectoryOthersCanWriteIsRefused) {
  std::string open = dir.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod after mkdir, because mkdir's mode is reduced by the umask.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EnvChanges env = DaemonEnv(bus.Address(), dir, open + "/hushmere.sock");
  env["ENABLE_DBUS_CONTROLLER"] = "0";
  auto daemon = StartDaemon(env);
  EXPECT_EQ(daemon->WaitExit(), 1);
  ASSERT_TRUE(daemon->WaitOutputClosed());
  auto records = DaemonRecords(*daemon);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "ERROR failed to listen on socket: socket directory \"" + open +
                                "\" is writable by group and others without the sticky bit (mode 0777)");
  // The refused directory gets no socket file.
  EXPECT_FALSE(exists(open + "/hushmere.sock"));
}

// Under the TMPDIR fallback, another user has made $TMPDIR/veltmoor first: a
// symbolic link (theirs, or one of ours pointing) to an open directory of
// theirs. The daemon refuses to start, naming what it refused, and makes
// nothing in their directory.
TEST_F(DaemonSocket, SymlinkedParentOfTheDefaultPathIsRefused) {
  // Only root can give a file to another user, so user ID 65534 stands for the other user; without
  // root the test's own ID is used.
  const bool root = ::geteuid() == 0;
  const uid_t them = root ? 65534 : ::geteuid();
  const std::string tmp = dir.File("tmp");
  const std::string link = tmp + "/veltmoor";
  const std::string theirs = dir.File("theirs");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), them, them), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  // The directory is named through the link, as the TMPDIR default path reaches it.
  const std::string given = "socket directory \"" + link + "/hushmere\" ";
  struct Case {
    const char* name;
    bool linkTheirs;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"their link", true,
       given + "goes through \"" + link + "\", a symbolic link owned by user ID 65534, not by this user or root"},
      {"our link to their directory", false,
       given + "is under \"" + theirs + "\", which is " +
           (root ? "owned by user ID 65534, not by this user or root"
                 : "writable by group and others without the sticky bit (mode 0777)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root, a link owned by another user cannot be made, so that case is skipped.
    if (c.linkTheirs && !root) {
      std::cout << "skipping \"" << c.name << "\": needs root to make a link another user owns\n";
      continue;
    }
    // lchown changes the link's own owner, not that of the directory it points to.
    ASSERT_EQ(::lchown(link.c_str(), c.linkTheirs ? them : ::geteuid(), c.linkTheirs ? them : ::getegid()), 0);
    EnvChanges env = DaemonEnv(bus.Address(), dir);
    // Both unset, so the default path falls back to TMPDIR, which leads through the link.
    env["XDG_CONFIG_HOME"] = std::nullopt;
    env["HOME"] = std::nullopt;
    env["ENABLE_DBUS_CONTROLLER"] = "0";
    auto daemon = StartDaemon(env);
    EXPECT_EQ(daemon->WaitExit(), 1);
    ASSERT_TRUE(daemon->WaitOutputClosed());
    auto records = DaemonRecords(*daemon);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "ERROR failed to listen on socket: " + c.refusal);
    // Nothing is created inside the other user's directory.
    EXPECT_FALSE(exists(theirs + "/hushmere"));
  }
}

// Extends (cancel, then create) on the real engine: the sender sees each
// answer before the event it caused, a watcher sees the events alternate.
TEST_F(DaemonSocket, ExtendsKeepTheirOrder) {
  constexpr int kExtends = 2000;
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), dir, path));
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening")) << daemon->Stderr();
  auto sender = SocketClient::Connect(path);
  auto watcher = SocketClient::Connect(path);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(watcher, nullptr);
  // The watcher is served once, so it is surely registered before events are sent.
  ASSERT_EQ(watcher->Request("has"), R"({"ok":true,"result":false})");
  ASSERT_EQ(sender->Request("create 600"), R"({"ok":true})");
  // Both clients read the event of the first create, so the burst begins with a timer in place.
  ASSERT_EQ(sender->ReadLine(), R"({"event":"TimerConfigured"})");
  ASSERT_EQ(watcher->ReadLine(), R"({"event":"TimerConfigured"})");

  std::string burst;
  // All 4000 commands go out in one send, so they reach the daemon queued together.
  for (int i = 0; i < kExtends; ++i) burst += "cancel\ncreate 600\n";
  ASSERT_TRUE(sender->Send(burst));
  const std::string want[] = {R"({"ok":true})", R"({"event":"TimerRemoved"})", R"({"ok":true})",
                              R"({"event":"TimerConfigured"})"};
  for (int i = 0; i < 4 * kExtends; ++i) {
    std::optional<std::string> line = sender->ReadLine();
    ASSERT_EQ(line, want[i % 4]) << "sender line " << i;
  }
  for (int i = 0; i < 2 * kExtends; ++i) {
    std::optional<std::string> line = watcher->ReadLine();
    // The watcher gets only events: even lines are want[1], TimerRemoved, and odd lines are
    // want[3], TimerConfigured, 4000 lines in all.
    ASSERT_EQ(line, want[1 + 2 * (i % 2)]) << "watcher line " << i;
  }
  stop(*daemon);
  EXPECT_EQ(IndexOfRecord(DaemonRecords(*daemon), "WARN"), -1);
}

// Clients that send a command and leave without reading the answer (or the
// events) reset their connections: that is no warning.
TEST_F(DaemonSocket, ClientsThatLeaveAreNoWarning) {
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), dir, path));
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening")) << daemon->Stderr();
  auto watcher = SocketClient::Connect(path);
  ASSERT_NE(watcher, nullptr);
  ASSERT_EQ(watcher->Request("has"), R"({"ok":true,"result":false})");
  // 50 rounds of a create and then a cancel, each sent from a new client that is destroyed without
  // reading its answer.
  for (int i = 0; i < 50; ++i) {
    for (const char* command : {"create 600\n", "cancel\n"}) {
      auto client = SocketClient::Connect(path);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(client->Send(command));
      // Gone once the command has taken effect, with the answer unread.
      ASSERT_TRUE(watcher->ReadLine());
    }
  }
  // Each create was followed by a cancel, so no timer is left.
  ASSERT_EQ(watcher->Request("has"), R"({"ok":true,"result":false})");
  stop(*daemon);
  for (const std::string& r : DaemonRecords(*daemon)) {
    EXPECT_EQ(r.find("WARN"), std::string::npos) << r;
  }
}

// The lowest descriptor number the process pid does not use.
int lowestFreeFd(pid_t pid) {
  std::set<int> used;
  std::string d = "/proc/" + std::to_string(pid) + "/fd";
  // Each entry in /proc/<pid>/fd is named by its descriptor number.
  for (const auto& entry : fs::directory_iterator(d)) used.insert(std::stoi(entry.path().filename()));
  int n = 0;
  while (used.count(n)) ++n;
  return n;
}

// The daemon runs out of descriptors: one warning, and the connections that
// waited are served once descriptors are free again.
TEST_F(DaemonSocket, AcceptGoesOnAfterRunningOutOfDescriptors) {
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), dir, path));
  ASSERT_TRUE(daemon->WaitForStderr("INFO Socket controller listening")) << daemon->Stderr();
  auto first = SocketClient::Connect(path);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->Request("has"), R"({"ok":true,"result":false})");

  rlimit saved{};
  ASSERT_EQ(::prlimit(daemon->Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  // The soft limit equals the lowest free number, so the daemon's next new descriptor is refused,
  // while the hard limit stays and allows the old limit to be restored.
  rlimit low{static_cast<rlim_t>(lowestFreeFd(daemon->Pid())), saved.rlim_max};
  ASSERT_EQ(::prlimit(daemon->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<SocketClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    // Each connection waits in the listener's queue, because the daemon cannot accept while it has
    // no free descriptor.
    waiting.push_back(SocketClient::Connect(path));
    ASSERT_NE(waiting.back(), nullptr);
    ASSERT_TRUE(waiting.back()->SendLine("has"));
  }
  // Kept rather than asserted, so the limit below is restored even if the warning never came.
  bool warned = daemon->WaitForStderr("WARN Failed accepting socket connection");
  // The clients already served go on being served meanwhile.
  std::optional<std::string> answer = first->Request("has");
  ASSERT_EQ(::prlimit(daemon->Pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  ASSERT_TRUE(warned) << daemon->Stderr();
  EXPECT_EQ(answer, R"({"ok":true,"result":false})");
  // With the limit restored, each waiting client gets its answer.
  for (auto& client : waiting) EXPECT_EQ(client->ReadLine(), R"({"ok":true,"result":false})");
  stop(*daemon);
  auto records = DaemonRecords(*daemon);
  std::vector<std::string> problems;
  for (const std::string& r : records) {
    if (r.find("WARN") != std::string::npos || r.find("ERROR") != std::string::npos) problems.push_back(r);
  }
  // Three waiting clients, yet only one warning.
  EXPECT_EQ(problems, std::vector<std::string>{
                          "WARN Failed accepting socket connection error=\"accept: too many open files\""});
}

}  // namespace
}  // namespace hushmere::testing
