// The daemon's place in a session: D-Bus activation through the activation
// file, the installed tree, the unit file, the Debian package, the completion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "ctl/dbus_client.h"
#include "support/daemon_runner.h"
#include "support/loop.h"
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
            // The bus's environment is not the client's: no timer saved by
            // another run may come back here.
            "export XDG_STATE_HOME='" + dir.File("state") + "'\n"
            "exec '" + testing::DaemonPath() + "' 2>'" + dir.File("daemon.log") + "'\n",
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
    testing::TestLoop loop;
    std::unique_ptr<Client> waiting = NewDBusClient(*loop);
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

// The client stands on libglib alone (Unicode, GVariant) and sd-bus: GIO and
// GObject are not linked, so none of their threads or state comes with it.
TEST(Programs, ClientLinksNoGio) {
  RunResult r = testing::Run({"/usr/bin/env", "readelf", "-d", HUSHMERECTL_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[libglib-2.0.so"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[libsystemd.so"), std::string::npos) << r.out;
  for (const char* lib : {"[libgio-2.0.so", "[libgobject-2.0.so"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in:\n" << r.out;
  }
}

// The status-bar snippets and key bindings of the README, as files to copy.
const char* const kExamples[] = {"waybar-config", "waybar-style.css", "polybar.ini",
                                 "i3blocks.conf", "tmux.conf",        "sway-bindings.conf"};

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
      EXPECT_TRUE(fs::is_regular_file(fs::path(root) / file));
    }
    // Compressed, and the same text as in the source tree.
    for (const std::string page : {"hushmere.1", "hushmerectl.1"}) {
      SCOPED_TRACE(page);
      EXPECT_EQ(gunzip(fs::path(root) / "share/man/man1" / (page + ".gz")),
                readFile(HUSHMERE_SOURCE_DIR "/dist/" + page));
    }
    EXPECT_EQ(gunzip(fs::path(root) / "share/man/man5/hushmere.conf.5.gz"),
              readFile(HUSHMERE_SOURCE_DIR "/dist/hushmere.conf.5"));
    // The user documentation, for those who install the package.
    EXPECT_EQ(readFile(root + "/share/doc/hushmere/README.md"), readFile(HUSHMERE_SOURCE_DIR "/README.md"));
    EXPECT_EQ(readFile(root + "/share/doc/hushmere/hushmere.conf.example"),
              readFile(HUSHMERE_SOURCE_DIR "/dist/hushmere.conf.example"));
    for (const std::string example : kExamples) {
      SCOPED_TRACE(example);
      std::string text = readFile(HUSHMERE_SOURCE_DIR "/dist/examples/" + example);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(readFile(fs::path(root) / "share/doc/hushmere/examples" / example), text);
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
                              std::string(HUSHMERE_BINARY_DIR) + "/CPackConfig.cmake", "-B", dir_.Path()});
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
    {"hushmerectl ''", "set status cancel extend shorten watch reload help --socket --dbus --help --version",
     "cancel extend help reload set shorten status watch"},
    {"hushmerectl status --", "--json --short --waybar --follow --socket --dbus --help",
     "--dbus --follow --help --json --short --socket --waybar"},
    {"hushmerectl status --json --", "--follow --socket --dbus --help", "--dbus --follow --help --socket"},
    // --idle-text only with a form that shows it.
    {"hushmerectl status --waybar --follow --", "--idle-text --wait --socket --dbus --help",
     "--dbus --help --idle-text --socket --wait"},
    {"hushmerectl status --short --", "--idle-text --follow --socket --dbus --help",
     "--dbus --follow --help --idle-text --socket"},
    // -F is --follow (-f is nothing: playerctl's users read it as --format).
    {"hushmerectl status -F --", "--json --short --waybar --wait --socket --dbus --help",
     "--dbus --help --json --short --socket --wait --waybar"},
    {"hushmerectl status -", "--json --short --waybar --follow --socket --dbus --help",
     "-F -h --dbus --follow --help --json --short --socket --waybar"},
    {"hushmerectl --dbus status --", "--json --short --waybar --follow --help",
     "--follow --help --json --short --waybar"},
    {"hushmerectl status --socket=/x --", "--json --short --waybar --follow --help",
     "--follow --help --json --short --waybar"},
    // --max-wait only once there is a track wait to bound.
    {"hushmerectl set --",
     "--at --track-end --tracks --fade --no-fade --warn --no-warn --rearm --rewind --then --replace --socket --dbus "
     "--help",
     "--at --dbus --fade --help --no-fade --no-warn --rearm --replace --rewind --socket --then --tracks --track-end "
     "--warn"},
    {"hushmerectl set --track-end --",
     "--at --tracks --max-wait --fade --no-fade --warn --no-warn --rearm --rewind --then --replace --socket --dbus "
     "--help",
     "--at --dbus --fade --help --max-wait --no-fade --no-warn --rearm --replace --rewind --socket --then --tracks "
     "--warn"},
    {"hushmerectl set --tracks 2 --",
     "--at --track-end --max-wait --fade --no-fade --warn --no-warn --rearm --rewind --then --replace --socket --dbus "
     "--help",
     "--at --dbus --fade --help --max-wait --no-fade --no-warn --rearm --replace --rewind --socket --then "
     "--track-end --warn"},
    // A choice or its opposite given, neither is offered again.
    {"hushmerectl set --fade 60 --no-warn --", "--at --track-end --tracks --rearm --rewind --then --replace --socket "
     "--dbus --help",
     "--at --dbus --help --rearm --replace --rewind --socket --then --tracks --track-end"},
    // The choices travel over the socket only.
    {"hushmerectl --dbus set --", "--at --track-end --replace --help", "--at --help --replace --track-end"},
    {"hushmerectl set 30 --then ''", "none suspend hibernate poweroff lock", "hibernate lock none poweroff suspend"},
    {"hushmerectl reload --", "--socket --help", "--help --socket"},
    {"hushmerectl help re", "reload", "reload"},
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
  const std::string rest =
      "--track-end --tracks --fade --no-fade --warn --no-warn --rearm --rewind --then --replace --socket --dbus --help";
  EXPECT_EQ(r.out, rest + "\n" + rest);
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
  Terminal() = default;
  explicit Terminal(const std::vector<std::string>& shell) { Start(shell); }
  // Starts shell (its argv) with a clean environment: TERM, PATH (path, when
  // given, before /usr/bin:/bin), HOME (Home()) and env's NAME=value entries.
  void Start(const std::vector<std::string>& shell, const std::vector<std::string>& env = {},
             const std::string& path = "") {
    std::vector<std::string> argv = {
        "/usr/bin/tmux", "-L", socket_, "-f",           "/dev/null", "new-session", "-d", "-x",
        "200",           "-y", "50",    "/usr/bin/env", "-i",        "TERM=xterm"};
    argv.push_back("PATH=" + (path.empty() ? "" : path + ":") + "/usr/bin:/bin");
    argv.push_back("HOME=" + home_.Path());
    argv.insert(argv.end(), env.begin(), env.end());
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
  // Abandons the line and clears the screen, down to the prompt alone.
  bool Reset(const std::string& prompt) {
    Press("C-c");
    Type("clear");
    Press("Enter");
    return WaitForScreen([&](const std::string& s) {
      size_t end = s.find_last_not_of(" \n");
      return end != std::string::npos && s.substr(0, end + 1) == prompt;
    });
  }
  const TempDir& Home() const { return home_; }

 private:
  static inline int counter_ = 0;
  TempDir home_;
  std::string socket_ = "hmtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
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

// Each shell as a person starts it, with our completion and none of the
// user's own settings; its prompt is "ZZ>".
struct Shell {
  const char* name;
  const char* program;
  void (*start)(Terminal& t);
};

void startBash(Terminal& t) {
  t.Start({"/bin/bash", "--norc", "--noprofile"});
  // Lists at the first Tab, as zsh and fish do.
  t.Type("source '" HUSHMERE_SOURCE_DIR
         "/dist/hushmerectl.bash'; "
         "bind 'set show-all-if-ambiguous on'; bind 'set bell-style none'; PS1='Z''Z> '");
  t.Press("Enter");
}

void startZsh(Terminal& t) {
  t.Start({"/usr/bin/zsh", "-f"});
  t.Type("fpath=('" HUSHMERE_SOURCE_DIR "/dist' $fpath); autoload -U compinit; compinit -u -D; PS1='Z''Z> '");
  t.Press("Enter");
}

// fish finds our completion in a configuration of its own, and loads it
// only for a command that exists: the built client comes first in PATH. A
// directory of generated completions that exists keeps fish from building
// one from the man pages in the background.
void startFish(Terminal& t) {
  std::string config = t.Home().File("config"), data = t.Home().File("data");
  fs::create_directories(config + "/fish/completions");
  fs::create_directories(data + "/fish/generated_completions");
  fs::copy_file(HUSHMERE_SOURCE_DIR "/dist/hushmerectl.fish", config + "/fish/completions/hushmerectl.fish");
  writeFile(config + "/fish/config.fish",
            "function fish_prompt; printf 'ZZ> '; end\n"
            "set -g fish_greeting\n"
            "set -g fish_autosuggestion_enabled 0\n");
  t.Start({"/usr/bin/fish"}, {"XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=" + data},
          fs::path(HUSHMERECTL_PATH).parent_path());
}

const Shell kShells[] = {
    {"bash", "/bin/bash", startBash},
    {"zsh", "/usr/bin/zsh", startZsh},
    {"fish", "/usr/bin/fish", startFish},
};

void PrintTo(const Shell& s, std::ostream* os) { *os << s.name; }

// What a shell prints when a completion function breaks.
const char* const kShellErrors[] = {"error", "not found", "(eval)", "_arguments:", "bash: ", "zsh: ", "fish: "};

class CompletionInATerminal : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    if (!fs::exists(GetParam().program)) GTEST_SKIP() << GetParam().program << " is not installed";
    GetParam().start(t_);
    ASSERT_TRUE(t_.Started());
    // Set up before the first key that could interrupt it.
    ASSERT_TRUE(t_.WaitForLine("ZZ>")) << t_.Screen();
    ASSERT_TRUE(t_.Reset("ZZ>")) << t_.Screen();
  }

  // Fails when the screen shows an error of the shell.
  static ::testing::AssertionResult noError(const std::string& screen) {
    for (const char* e : kShellErrors) {
      if (screen.find(e) != std::string::npos) {
        return ::testing::AssertionFailure() << "\"" << e << "\" in:\n" << screen;
      }
    }
    return ::testing::AssertionSuccess();
  }

  Terminal t_;
};

// Tab after every option that takes a value, and where a DURATION or a
// command goes: with one candidate the word is completed (and a blank
// follows, or a slash for a directory), with several they are listed.
TEST_P(CompletionInATerminal, TabAfterEachOptionThatTakesAValue) {
  TempDir dir;
  fs::create_directory(dir.File("sub"));
  const struct {
    std::string typed;
    std::string completed;            // the line after Tab, when one candidate fits
    std::vector<std::string> listed;  // else what is listed
  } cases[] = {
      {"hushmerectl set --at ", "", {"22:00", "22:30", "23:00", "23:30", "00:00", "00:30", "01:00"}},
      {"hushmerectl set --at=", "", {"22:00", "22:30", "23:00", "23:30", "00:00", "00:30", "01:00"}},
      // bash splits words at ':' and '='.
      {"hushmerectl set --at 23:3", "hushmerectl set --at 23:30 ", {}},
      {"hushmerectl set --at=01", "hushmerectl set --at=01:00 ", {}},
      {"hushmerectl set 30 --track-end --max-wait ", "", {"1m", "2m", "5m", "10m", "15m"}},
      {"hushmerectl set 30 --track-end --max-wait 15", "hushmerectl set 30 --track-end --max-wait 15m ", {}},
      {"hushmerectl set 30 --track-end --max-wait=2", "hushmerectl set 30 --track-end --max-wait=2m ", {}},
      {"hushmerectl --socket " + dir.File("s"), "hushmerectl --socket " + dir.File("sub/"), {}},
      {"hushmerectl status --socket=" + dir.File("s"), "hushmerectl status --socket=" + dir.File("sub/"), {}},
      {"hushmerectl set ", "", {"15", "30", "45", "60", "90", "1h30m", "2h"}},
      {"hushmerectl set 1h", "hushmerectl set 1h30m ", {}},
      {"hushmerectl extend ", "", {"5", "10", "15", "30"}},
      {"hushmerectl shorten 3", "hushmerectl shorten 30 ", {}},
      {"hushmerectl help sh", "hushmerectl help shorten ", {}},
      {"hushmerectl help rel", "hushmerectl help reload ", {}},
      {"hushmerectl rel", "hushmerectl reload ", {}},
      // The values of set's choices.
      {"hushmerectl set 30 --then ", "", {"none", "suspend", "hibernate", "poweroff", "lock"}},
      {"hushmerectl set 30 --then h", "hushmerectl set 30 --then hibernate ", {}},
      {"hushmerectl set --then=p", "hushmerectl set --then=poweroff ", {}},
      {"hushmerectl set --fade 6", "hushmerectl set --fade 60 ", {}},
      {"hushmerectl set --rewind 3", "hushmerectl set --rewind 30 ", {}},
      {"hushmerectl set 30 --no-w", "hushmerectl set 30 --no-warn ", {}},
      // -F is --follow: --wait applies (and --waybar not, after --json).
      {"hushmerectl status --json -F --wa", "hushmerectl status --json -F --wait ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    t_.Type(c.typed);
    t_.Press("Tab");
    if (!c.completed.empty()) {
      // Typed after the Tab, so that the blank at the end shows.
      t_.Type("@");
      EXPECT_TRUE(t_.WaitForLine("ZZ> " + c.completed + "@")) << t_.Screen();
    } else {
      EXPECT_TRUE(t_.WaitForScreen([&](const std::string& s) {
        std::string below = s.substr(std::min(s.find('\n'), s.size()));
        return std::all_of(c.listed.begin(), c.listed.end(),
                           [&](const std::string& v) { return below.find(v) != std::string::npos; });
      })) << t_.Screen();
    }
    EXPECT_TRUE(noError(t_.Screen()));
    ASSERT_TRUE(t_.Reset("ZZ>")) << t_.Screen();
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionInATerminal, ::testing::ValuesIn(kShells),
                         [](const ::testing::TestParamInfo<Shell>& p) { return std::string(p.param.name); });

// The README names each example file, and the two give the same commands.
TEST(Examples, MatchTheReadme) {
  std::string readme = readFile(HUSHMERE_SOURCE_DIR "/README.md");
  auto trimmed = [](const std::string& line) {
    size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  };
  std::set<std::string> readmeLines;
  std::istringstream readmeIn(readme);
  for (std::string line; std::getline(readmeIn, line);) readmeLines.insert(trimmed(line));
  for (const std::string example : kExamples) {
    SCOPED_TRACE(example);
    EXPECT_NE(readme.find("`" + example + "`"), std::string::npos);
    std::istringstream in(readFile(HUSHMERE_SOURCE_DIR "/dist/examples/" + example));
    int commands = 0;
    for (std::string line; std::getline(in, line);) {
      // The commands, and the CSS rules, not the comments around them.
      if (line.find("hushmerectl ") == std::string::npos && line.rfind("#custom-", 0) != 0) continue;
      if (line.rfind("# ", 0) == 0 || line.rfind("; ", 0) == 0 || line.rfind("// ", 0) == 0) continue;
      ++commands;
      EXPECT_EQ(readmeLines.count(trimmed(line)), 1u) << line;
    }
    EXPECT_GT(commands, 0);
  }
}

// Every option that the help names is in the man page and offered by each
// shell's completion (bash offers long options only); -f, which playerctl's
// users read as --format, is in none of them.
TEST(Options, HelpManPageAndCompletionsAgree) {
  std::string help;
  for (const char* command : {"--help", "set", "status", "cancel", "extend", "shorten", "watch", "reload"}) {
    RunResult r = testing::Run({HUSHMERECTL_PATH, "help", command});
    ASSERT_EQ(r.status, 0) << r.err;
    help += r.out + "\n";
  }
  std::set<std::string> options;
  std::regex option(R"((?:^|[\s\[(|,])(--?[A-Za-z][a-z-]*)\b)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert((*it)[1]);
  }
  for (const char* expected : {"-F", "--follow", "--at", "--max-wait", "--socket", "-h", "--version", "--fade",
                               "--no-fade", "--warn", "--no-warn", "--rearm", "--rewind", "--tracks", "--then",
                               "--idle-text"}) {
    EXPECT_EQ(options.count(expected), 1u) << expected;
  }
  std::string man = replaceAll(readFile(HUSHMERE_SOURCE_DIR "/dist/hushmerectl.1"), "\\-", "-");
  std::string bash = readFile(HUSHMERE_SOURCE_DIR "/dist/hushmerectl.bash");
  std::string zsh = readFile(HUSHMERE_SOURCE_DIR "/dist/_hushmerectl");
  std::string fish = readFile(HUSHMERE_SOURCE_DIR "/dist/hushmerectl.fish");
  auto has = [](const std::string& text, const std::string& word) {
    return std::regex_search(text, std::regex("(^|[^-A-Za-z])" + word + "([^-A-Za-z]|$)"));
  };
  for (const std::string& o : options) {
    SCOPED_TRACE(o);
    bool isLong = o.rfind("--", 0) == 0;
    EXPECT_TRUE(has(man, o));
    EXPECT_TRUE(has(zsh, o));
    EXPECT_TRUE(has(fish, isLong ? "-l " + o.substr(2) : "-s " + o.substr(1)));
    if (isLong) {
      EXPECT_TRUE(has(bash, o));
    }
  }
  EXPECT_EQ(options.count("-f"), 0u);
  EXPECT_FALSE(has(man, "-f"));
  EXPECT_FALSE(has(zsh, "-f"));
  EXPECT_FALSE(has(fish, "-s f"));
}

TEST(ManPages, RenderWithoutWarnings) {
  if (!fs::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"hushmere.1", "hushmerectl.1", "hushmere.conf.5"}) {
    SCOPED_TRACE(page);
    RunResult r = testing::Run({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z",
                                std::string(HUSHMERE_SOURCE_DIR "/dist/") + page});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace hushmere::ctl
