// The daemon's place in a session: D-Bus activation through the activation
// file, the installed tree, the unit file, the Debian package, the completion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "ctl/dbus_client.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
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

// The content of a gzip file, through gzip itself.
std::string gunzip(const std::string& path) {
  RunResult r = testing::Run({"/usr/bin/env", "gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  // Run gives the output without its last line feed.
  return r.out + "\n";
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

  {
    // A follower waiting for a daemon that went away asks without starting
    // one: the bus answers that nobody is there, and nothing was started.
    testing::ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    std::unique_ptr<Client> waiting = NewDBusClient();
    waiting->SetAutoStart(false);
    auto [timer, failure] = waiting->GetTimer();
    EXPECT_EQ(failure.kind, Failure::Kind::kUnreachable) << failure.message;
    EXPECT_FALSE(fs::exists(dir.File("daemon.pid")));
  }

  RunResult r = testing::Run({HUSHMERECTL_PATH, "--dbus", "status"}, env);
  EXPECT_EQ(r.status, 0) << r.err << "\ndaemon log:\n" << readFile(dir.File("daemon.log"));
  EXPECT_EQ(r.out, "No sleep timer is set.");

  ASSERT_TRUE(testing::WaitFor([&] { return !readFile(dir.File("daemon.pid")).empty(); }));
  pid_t pid = std::stoi(readFile(dir.File("daemon.pid")));
  // The activated daemon is the one that serves: its socket answers too.
  r = testing::Run({HUSHMERECTL_PATH, "--socket", dir.File("d.sock"), "set", "10"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = testing::Run({HUSHMERECTL_PATH, "--dbus", "status", "--short"}, env);
  // Ten minutes less the time the two commands took: a loaded machine can
  // take seconds.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("10:00|9:[0-5][0-9]"))) << r.out << r.err;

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
  // two service files name prefix's daemon. zshDir: where zsh completions go
  // for this prefix.
  static void expectTree(const std::string& root, const std::string& prefix,
                         const std::string& zshDir = "site-functions") {
    for (const char* program : {"bin/hushmere", "bin/hushmerectl"}) {
      SCOPED_TRACE(program);
      EXPECT_EQ(::access((root + "/" + program).c_str(), X_OK), 0);
    }
    for (const std::string& file :
         {std::string("share/bash-completion/completions/hushmerectl"), "share/zsh/" + zshDir + "/_hushmerectl",
          std::string("share/fish/vendor_completions.d/hushmerectl.fish"), std::string("share/doc/hushmere/copyright")}) {
      SCOPED_TRACE(file);
      EXPECT_TRUE(fs::is_regular_file(root + "/" + file));
    }
    // Compressed, and the same text as in the source tree.
    for (const std::string page : {"hushmere.1", "hushmerectl.1"}) {
      SCOPED_TRACE(page);
      EXPECT_EQ(gunzip(root + "/share/man/man1/" + page + ".gz"), readFile(HUSHMERE_SOURCE_DIR "/dist/" + page));
    }
    std::string changelog = gunzip(root + "/share/doc/hushmere/changelog.Debian.gz");
    EXPECT_EQ(changelog.rfind(std::string("hushmere (") + HUSHMERE_VERSION + "-1) unstable; urgency=medium\n", 0), 0u)
        << changelog;
    // The licence in the package is LICENSE's.
    std::string copyright = readFile(root + "/share/doc/hushmere/copyright");
    EXPECT_NE(copyright.find("\nLicense: Expat\n Permission is hereby granted"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("\nCopyright: 2025-2026 the hushmere developers\n"), std::string::npos) << copyright;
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

  // True when the program carries no symbol table (and so no debug data).
  static bool stripped(const std::string& program) {
    RunResult r = testing::Run({"/usr/bin/env", "readelf", "-S", "--wide", program});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 && r.out.find(" .symtab ") == std::string::npos &&
           r.out.find(" .debug_info ") == std::string::npos;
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

TEST_F(Installed, PrefixChosenAtInstallTimeStrippedAndUnitVerifies) {
  std::string prefix = dir_.File("usr");
  // As make install does it.
  RunResult r =
      testing::Run({"/usr/bin/env", "cmake", "--install", HUSHMERE_BINARY_DIR, "--prefix", prefix, "--strip"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectTree(prefix, prefix);
  EXPECT_TRUE(stripped(prefix + "/bin/hushmere"));
  EXPECT_TRUE(stripped(prefix + "/bin/hushmerectl"));

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  fs::create_directory(dir_.File("runtime"));
  fs::permissions(dir_.File("runtime"), fs::perms::owner_all);
  // MANPATH lets it find the installed man pages that Documentation= names.
  r = testing::Run({"/usr/bin/systemd-analyze", "--user", "verify", prefix + "/lib/systemd/user/hushmere.service"},
                   {{"XDG_RUNTIME_DIR", dir_.File("runtime")}, {"MANPATH", prefix + "/share/man"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Installed, DebianPackageIsCleanAndNamesTheRuntimeLibraries) {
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
  r = testing::Run({"/usr/bin/dpkg-deb", "-f", deb, "Maintainer", "Version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^Maintainer: [^<\n]+ <[^@>\n]+@[^>\n]+\\.[a-z]+>\n"))) << r.out;
  EXPECT_EQ(r.out.find("localhost"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("\nVersion: ") + HUSHMERE_VERSION + "-1"), std::string::npos) << r.out;
  r = testing::Run({"/usr/bin/dpkg-deb", "-x", deb, dir_.File("root")});
  ASSERT_EQ(r.status, 0) << r.err;
  expectTree(dir_.File("root") + "/usr", "/usr", "vendor-completions");
  EXPECT_TRUE(stripped(dir_.File("root") + "/usr/bin/hushmere"));
  EXPECT_TRUE(stripped(dir_.File("root") + "/usr/bin/hushmerectl"));
  // lintian itself runs in `make package`, which fails on any error: it is
  // too slow for a test on a busy machine.
}

// What each shell offers for a command line; the last word is completed.
// Options already given, and those a given one excludes, are not offered.
struct CompletionCase {
  const char* words;
  const char* bash;
  const char* fish;  // sorted, as fish lists them
};

const CompletionCase kCompletions[] = {
    {"hushmerectl st", "status", "status"},
    {"hushmerectl ''", "set status cancel extend shorten watch help --socket --dbus --help --version",
     "cancel extend help set shorten status watch"},
    {"hushmerectl status --", "--json --short --waybar --follow --socket --dbus --help",
     "--dbus --follow --help --json --short --socket --waybar"},
    {"hushmerectl status --json --", "--follow --socket --dbus --help", "--dbus --follow --help --socket"},
    {"hushmerectl status --waybar --follow --", "--wait --socket --dbus --help", "--dbus --help --socket --wait"},
    {"hushmerectl --dbus status --", "--json --short --waybar --follow --help", "--follow --help --json --short --waybar"},
    {"hushmerectl status --socket=/x --", "--json --short --waybar --follow --help",
     "--follow --help --json --short --waybar"},
    // --max-wait only once there is a track wait to bound.
    {"hushmerectl set --", "--at --track-end --replace --socket --dbus --help",
     "--at --dbus --help --replace --socket --track-end"},
    {"hushmerectl set --track-end --", "--at --max-wait --replace --socket --dbus --help",
     "--at --dbus --help --max-wait --replace --socket"},
    {"hushmerectl set 30 --track-end --max-wait 1", "1m 10m 15m", "10m 15m 1m"},
    {"hushmerectl set --at 23", "23:00 23:30", "23:00 23:30"},
    {"hushmerectl watch --j", "--json", "--json"},
    {"hushmerectl help ex", "extend", "extend"},
};

TEST(BashCompletion, OffersWhatStillApplies) {
  for (const auto& c : kCompletions) {
    SCOPED_TRACE(c.words);
    std::string script = std::string("source '" HUSHMERE_SOURCE_DIR "/dist/hushmerectl.bash'\n") +
                         "COMP_WORDS=(" + c.words + ")\n" +
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                         "_hushmerectl\n"
                         "echo \"${COMPREPLY[*]}\"\n";
    RunResult r = testing::Run({"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.bash);
  }
  // Once a DURATION is given, --at no longer applies (and the reverse).
  std::string script = std::string("source '" HUSHMERE_SOURCE_DIR "/dist/hushmerectl.bash'\n") +
                       "COMP_WORDS=(hushmerectl set 30 --); COMP_CWORD=3; _hushmerectl; echo \"${COMPREPLY[*]}\"\n"
                       "COMP_WORDS=(hushmerectl set --at 23:30 ''); COMP_CWORD=4; _hushmerectl; "
                       "echo \"${COMPREPLY[*]}\"\n";
  RunResult r = testing::Run({"/bin/bash", "-c", script});
  EXPECT_EQ(r.out, "--track-end --replace --socket --dbus --help\n--track-end --replace --socket --dbus --help");
}

TEST(FishCompletion, OffersWhatStillApplies) {
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  TempDir home;
  for (const auto& c : kCompletions) {
    SCOPED_TRACE(c.words);
    std::string line = replaceAll(c.words, "''", "");
    RunResult r = testing::Run(
        {"/usr/bin/fish", "--no-config", "-c",
         std::string("source '" HUSHMERE_SOURCE_DIR "/dist/hushmerectl.fish'; echo (complete -C '") + line +
             "' | string replace -r '\\t.*' '')"},
        {{"HOME", home.Path()}, {"XDG_CONFIG_HOME", home.File("config")}, {"XDG_DATA_HOME", home.File("data")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.fish);
  }
}

// An interactive shell in a tmux session of the test's own: completion as a
// person sees it, readline's or zsh's own behaviour included.
class Terminal {
 public:
  // shell: the argv of the shell, started with a clean environment.
  explicit Terminal(const std::vector<std::string>& shell)
      : socket_("hmtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d",
                                     "-x", "200", "-y", "50", "/usr/bin/env", "-i", "TERM=xterm",
                                     "PATH=/usr/bin:/bin", "HOME=" + home_.Path()};
    argv.insert(argv.end(), shell.begin(), shell.end());
    started_ = testing::Run(argv).status == 0;
  }
  ~Terminal() { (void)testing::Run({"/usr/bin/tmux", "-L", socket_, "kill-server"}); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Started() const { return started_; }
  // Types text as it is.
  void Type(const std::string& text) {
    (void)testing::Run({"/usr/bin/tmux", "-L", socket_, "send-keys", "-l", text});
  }
  // Presses a key by its tmux name: Tab, Enter, C-u.
  void Press(const std::string& key) { (void)testing::Run({"/usr/bin/tmux", "-L", socket_, "send-keys", key}); }
  std::string Screen() { return testing::Run({"/usr/bin/tmux", "-L", socket_, "capture-pane", "-p"}).out; }
  bool WaitForScreen(const std::function<bool(const std::string&)>& pred) {
    return testing::WaitFor([&] { return pred(Screen()); });
  }
  // True once some line of the screen starts with text. (tmux drops the
  // blanks at the end of a line: type something after a blank to see it.)
  bool WaitForLine(const std::string& text) {
    return WaitForScreen([&](const std::string& s) { return ("\n" + s).find("\n" + text) != std::string::npos; });
  }
  const TempDir& Home() const { return home_; }

 private:
  static inline int counter_ = 0;
  TempDir home_;
  std::string socket_;
  bool started_ = false;
};

bool haveTmux() { return fs::exists("/usr/bin/tmux"); }

TEST(BashCompletion, SocketPathsCompleteLikeFileNames) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  fs::create_directory(dir.File("sub"));
  Terminal t({"/bin/bash", "--norc", "--noprofile"});
  ASSERT_TRUE(t.Started());
  t.Type("source '" HUSHMERE_SOURCE_DIR "/dist/hushmerectl.bash'; PS1='B''B> '");
  t.Press("Enter");
  ASSERT_TRUE(t.WaitForLine("BB>")) << t.Screen();
  // A directory gets its slash and no space, so the path can go on.
  t.Type("hushmerectl --socket " + dir.File("s"));
  t.Press("Tab");
  t.Type("@");
  ASSERT_TRUE(t.WaitForLine("BB> hushmerectl --socket " + dir.File("sub/@"))) << t.Screen();
}

TEST(ZshCompletion, CompletesCommandsAndLeavesOutExcludedOptions) {
  if (!haveTmux() || !fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "tmux or zsh is not installed";
  Terminal t({"/usr/bin/zsh", "-f"});
  ASSERT_TRUE(t.Started());
  t.Type("fpath=('" HUSHMERE_SOURCE_DIR "/dist' $fpath); autoload -U compinit; compinit -u -D; PS1='Z''Z> '");
  t.Press("Enter");
  ASSERT_TRUE(t.WaitForLine("ZZ>")) << t.Screen();
  t.Type("hushmerectl st");
  t.Press("Tab");
  t.Type("@");
  ASSERT_TRUE(t.WaitForLine("ZZ> hushmerectl status @")) << t.Screen();
  t.Press("C-u");
  // Ambiguous: zsh lists what is left below the line.
  t.Type("hushmerectl --dbus status --json --");
  t.Press("Tab");
  ASSERT_TRUE(t.WaitForScreen([](const std::string& s) { return s.find("--follow") != std::string::npos; }))
      << t.Screen();
  std::string screen = t.Screen();
  for (const char* excluded : {"--short", "--waybar", "--socket", "--max-wait"}) {
    EXPECT_EQ(screen.find(excluded), std::string::npos) << excluded << " offered:\n" << screen;
  }
  t.Press("C-u");
  t.Type("hushmerectl set --track-end --m");
  t.Press("Tab");
  ASSERT_TRUE(t.WaitForLine("ZZ> hushmerectl set --track-end --max-wait")) << t.Screen();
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
