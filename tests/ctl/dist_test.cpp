// The daemon's place in a session: D-Bus activation through the activation
// file, the installed tree, the unit file, the Debian package, the completion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/private_bus.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace hushmere::ctl {
namespace {

namespace fs = std::filesystem;
using testing::EnvChanges;
using testing::RunResult;
using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie waiting for its parent has ended all the same.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// A private bus whose service directory holds our activation file, with Exec
// pointing (through a wrapper that gives the daemon its own socket path and
// records its pid) at the built daemon.
TEST(DBusActivation, FirstDBusClientStartsTheDaemon) {
  TempDir dir;
  fs::create_directory(dir.File("services"));
  std::string wrapper = dir.File("start-hushmere");
  writeFile(wrapper,
            "#!/bin/sh\n"
            "echo $$ > '" + dir.File("daemon.pid") + "'\n"
            "export DBUS_SESSION_BUS_ADDRESS=\"$DBUS_STARTER_ADDRESS\"\n"
            "export SOCKET_CONTROLLER_PATH='" + dir.File("d.sock") + "'\n"
            "exec '" HUSHMERE_DAEMON_PATH "' 2>'" + dir.File("daemon.log") + "'\n",
            fs::perms::owner_all);
  std::string activation = readFile(HUSHMERE_SOURCE_DIR "/dist/quorvel.Dozewick.service.in");
  ASSERT_NE(activation.find("@HUSHMERE_BINDIR@/hushmere"), std::string::npos) << activation;
  writeFile(dir.File("services/quorvel.Dozewick.service"),
            replaceAll(activation, "@HUSHMERE_BINDIR@/hushmere", wrapper));
  writeFile(dir.File("bus.conf"),
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:dir=" + dir.Path() + "</listen>\n"
            "  <servicedir>" + dir.File("services") + "</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  testing::PrivateBus bus(dir.File("bus.conf"));
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}, {"XDG_CONFIG_HOME", dir.File("config")}};

  RunResult r = testing::Run({HUSHMERECTL_PATH, "--dbus", "status"}, env);
  EXPECT_EQ(r.status, 0) << r.err << "\ndaemon log:\n" << readFile(dir.File("daemon.log"));
  EXPECT_EQ(r.out, "No sleep timer is set.");

  ASSERT_TRUE(testing::WaitFor([&] { return !readFile(dir.File("daemon.pid")).empty(); }));
  pid_t pid = std::stoi(readFile(dir.File("daemon.pid")));
  // The activated daemon is the one that serves: its socket answers too.
  r = testing::Run({HUSHMERECTL_PATH, "--socket", dir.File("d.sock"), "set", "10"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = testing::Run({HUSHMERECTL_PATH, "--dbus", "status", "--short"}, env);
  EXPECT_TRUE(r.out == "10:00" || r.out == "9:59") << r.out << r.err;

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(testing::WaitFor([&] { return !alive(pid); })) << "activated daemon still running";
}

// What `make install` and `make package` rely on.
class Installed : public ::testing::Test {
 protected:
  static std::string configuredPrefix() {
    std::string cache = readFile(HUSHMERE_BINARY_DIR "/CMakeCache.txt");
    std::smatch m;
    if (!std::regex_search(cache, m, std::regex("CMAKE_INSTALL_PREFIX:PATH=(.*)"))) return "";
    return m[1];
  }

  // Checks every installed file under root (the staged prefix) and that the
  // two service files name prefix's daemon.
  static void expectTree(const std::string& root, const std::string& prefix) {
    for (const char* program : {"bin/hushmere", "bin/hushmerectl"}) {
      SCOPED_TRACE(program);
      EXPECT_EQ(::access((root + "/" + program).c_str(), X_OK), 0);
    }
    for (const char* file : {"share/bash-completion/completions/hushmerectl", "share/man/man1/hushmere.1",
                             "share/man/man1/hushmerectl.1"}) {
      SCOPED_TRACE(file);
      EXPECT_TRUE(fs::is_regular_file(root + "/" + file));
    }
    std::string unit = readFile(root + "/lib/systemd/user/hushmere.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/hushmere\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nType=dbus\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nBusName=quorvel.Dozewick\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("@HUSHMERE_"), std::string::npos) << "unsubstituted: " << unit;
    std::string activation = readFile(root + "/share/dbus-1/services/quorvel.Dozewick.service");
    EXPECT_EQ(activation,
              "[D-BUS Service]\nName=quorvel.Dozewick\nExec=" + prefix +
                  "/bin/hushmere\nSystemdService=hushmere.service\n");
  }

  TempDir dir_;
};

TEST_F(Installed, DestdirStagesTheConfiguredPrefix) {
  std::string prefix = configuredPrefix();
  ASSERT_FALSE(prefix.empty());
  std::string stage = dir_.File("stage");
  RunResult r = testing::Run({"/usr/bin/env", "cmake", "--install", HUSHMERE_BINARY_DIR}, {{"DESTDIR", stage}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectTree(stage + prefix, prefix);
}

TEST_F(Installed, PrefixChosenAtInstallTimeAndUnitVerifies) {
  std::string prefix = dir_.File("usr");
  RunResult r = testing::Run({"/usr/bin/env", "cmake", "--install", HUSHMERE_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectTree(prefix, prefix);

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  fs::create_directory(dir_.File("runtime"));
  fs::permissions(dir_.File("runtime"), fs::perms::owner_all);
  // MANPATH lets it find the installed man pages that Documentation= names.
  r = testing::Run({"/usr/bin/systemd-analyze", "--user", "verify", prefix + "/lib/systemd/user/hushmere.service"},
                   {{"XDG_RUNTIME_DIR", dir_.File("runtime")}, {"MANPATH", prefix + "/share/man"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Installed, DebianPackageNamesTheRuntimeLibraries) {
  if (!fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  RunResult r = testing::Run({"/usr/bin/env", "cpack", "-G", "DEB", "--config",
                              HUSHMERE_BINARY_DIR "/CPackConfig.cmake", "-B", dir_.Path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string deb;
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << r.out;
  r = testing::Run({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* lib : {"libc6", "libglib2.0-0", "libstdc++6", "libgcc-s1"}) {
    EXPECT_NE(r.out.find(lib), std::string::npos) << r.out;
  }
  r = testing::Run({"/usr/bin/dpkg-deb", "-x", deb, dir_.File("root")});
  ASSERT_EQ(r.status, 0) << r.err;
  expectTree(dir_.File("root") + "/usr", "/usr");
}

TEST(BashCompletion, CompletesCommandsAndTheirOptions) {
  const struct {
    const char* words;  // the command line so far; the last word is completed
    const char* expected;
  } cases[] = {
      {"hushmerectl st", "status"},
      {"hushmerectl ''", "set status cancel extend watch help --socket --dbus --help --version"},
      {"hushmerectl status --", "--json --short --socket --dbus --help"},
      {"hushmerectl --dbus set 30 --", "--track-end --max-wait --socket --dbus --help"},
      {"hushmerectl set 30 --track-end --max-wait 1", "1m 10m 15m"},
      {"hushmerectl watch --j", "--json"},
      {"hushmerectl help ex", "extend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string script = std::string("source '" HUSHMERE_SOURCE_DIR "/dist/hushmerectl.bash'\n") +
                         "COMP_WORDS=(" + c.words + ")\n" +
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                         "_hushmerectl\n"
                         "echo \"${COMPREPLY[*]}\"\n";
    RunResult r = testing::Run({"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(ManPages, RenderWithoutWarnings) {
  if (!fs::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"hushmere.1", "hushmerectl.1"}) {
    SCOPED_TRACE(page);
    RunResult r = testing::Run({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z",
                                std::string(HUSHMERE_SOURCE_DIR "/dist/") + page});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace hushmere::ctl
