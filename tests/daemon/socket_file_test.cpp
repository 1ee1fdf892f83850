// The control socket file: the default path, preparing a path, listening, and
// the listener that owns its file.
#include "daemon/socket_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "net/error.h"
#include "support/scoped_env.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;
using daemon::listenSocket;
using daemon::prepareSocketFile;

class SocketFileTest : public ::testing::Test {
 protected:
  static bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // A socket file nobody listens on any more, as a killed daemon leaves it.
  static void makeStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
    ASSERT_TRUE(isSocket(path));
  }

  // The next connection the listener has, waiting for it with a deadline.
  static net::Fd acceptWithin(net::Listener& listener) {
    pollfd p{listener.FdForWatch(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kDefaultWait.count())) != 1) return net::Fd();
    return listener.TryAccept().value;
  }

  // Connects a client and checks the listener hands out that connection.
  static void expectServes(net::Listener& listener) {
    auto client = SocketClient::Connect(listener.Path());
    ASSERT_NE(client, nullptr);
    net::Fd conn = acceptWithin(listener);
    ASSERT_TRUE(conn);
    ASSERT_EQ(::send(conn.Get(), "hi\n", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(client->ReadLine(), "hi");
  }

  TempDir tmp;
  const std::string dir = tmp.Path();  // short, under /tmp
};

TEST(DefaultSocketPath, ChoosesAndCleansTheBase) {
  struct Case {
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
  };
  const std::string tail = "veltmoor/hushmere/hushmere.sock";
  const std::vector<Case> cases = {
      {"/home/user/.config/", "/home/other", "/var/tmp", "/home/user/.config/" + tail},
      {std::nullopt, "/home/user", "/var/tmp", "/home/user/.config/" + tail},
      {"", "/home/user/", std::nullopt, "/home/user/.config/" + tail},
      {"rel/cfg", "/home/user", std::nullopt, "rel/cfg/" + tail},
      {"./a/../b//", std::nullopt, std::nullopt, "b/" + tail},
      {"../up/./x/..", std::nullopt, std::nullopt, "../up/" + tail},
      {"/../x", std::nullopt, std::nullopt, "/x/" + tail},
      {std::nullopt, "", "/var/tmp/", "/var/tmp/" + tail},
      {std::nullopt, std::nullopt, "", "/tmp/" + tail},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/" + tail},
      {"", "", "", "/tmp/" + tail},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}, {"TMPDIR", c.tmpdir}});
    EXPECT_EQ(daemon::defaultSocketPath(), c.want)
        << "XDG_CONFIG_HOME=" << c.xdg.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)")
        << " TMPDIR=" << c.tmpdir.value_or("(unset)");
  }
}

TEST(CleanPath, Lexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../..", ".."},  {"/a/../..", "/"},  {"../../a", "../../a"}, {"a/b/../../c", "c"},
      {"./", "."},        {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(daemon::CleanPath(in), want) << in;
}

TEST_F(SocketFileTest, FreshPathCreatesOwnerOnlyDirectoriesAndListens) {
  mode_t old = ::umask(022);
  std::string path = dir + "/a/b/s.sock";
  auto [listener, err] = listenSocket(path);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& d : {dir + "/a", dir + "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_TRUE(isSocket(path));
  EXPECT_EQ(listener->Path(), path);
  expectServes(*listener);
}

TEST_F(SocketFileTest, ExistingDirectoryKeepsItsMode) {
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto [listener, err] = listenSocket(dir + "/s.sock");
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SocketFileTest, StaleSocketIsReplaced) {
  std::string path = dir + "/s.sock";
  makeStaleSocket(path);
  auto [listener, err] = listenSocket(path);
  ASSERT_FALSE(err) << err.Message();
  expectServes(*listener);
}

TEST_F(SocketFileTest, LiveSocketIsRefusedAndKeepsServing) {
  std::string path = dir + "/s.sock";
  auto [first, err] = listenSocket(path);
  ASSERT_FALSE(err) << err.Message();

  auto [second, err2] = listenSocket(path);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err2.Message(), "socket path \"" + path + "\" is already in use");

  // The probe opened a connection and closed it without a word.
  net::Fd probe = acceptWithin(*first);
  ASSERT_TRUE(probe);
  pollfd p{probe.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kDefaultWait.count())), 1);
  char buf[8];
  EXPECT_EQ(::recv(probe.Get(), buf, sizeof buf, 0), 0);

  EXPECT_TRUE(isSocket(path));
  expectServes(*first);
}

TEST_F(SocketFileTest, NonSocketsAreRefusedAndUntouched) {
  std::string file = dir + "/we\"ird.sock";
  std::ofstream(file) << "keep me";
  std::string sub = dir + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
  std::string link = dir + "/link.sock";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  EXPECT_EQ(prepareSocketFile(file).Message(), "socket path \"" + dir + "/we\\\"ird.sock\" exists and is not a socket");
  EXPECT_EQ(listenSocket(sub).err.Message(), "socket path \"" + sub + "\" exists and is not a socket");
  // Followed: the link points at a regular file.
  EXPECT_EQ(listenSocket(link).err.Message(), "socket path \"" + link + "\" exists and is not a socket");

  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The directory that holds the socket must be private to this user (or
// root's): others must not be able to plant or swap the socket. Judged after
// resolving symbolic links.
TEST_F(SocketFileTest, DirectoryMustBePrivate) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;       // chown'ed to this uid when root
    bool viaLink;      // the socket path goes through a symbolic link to it
    std::string refusal;  // empty: accepted; else the tail of the error
  };
  const uid_t self = ::geteuid();
  const std::vector<Case> cases = {
      {"own, owner only", 0700, self, false, ""},
      {"own, readable by all", 0755, self, false, ""},
      {"own, writable by all, no sticky bit", 0777, self, false,
       " is writable by group and others without the sticky bit (mode 0777)"},
      {"own, writable by group", 0770, self, false, " is writable by group without the sticky bit (mode 0770)"},
      {"own, writable by others", 0703, self, false, " is writable by others without the sticky bit (mode 0703)"},
      {"own, sticky and writable by all, as /tmp", 01777, self, false, ""},
      {"root's, sticky and writable by all", 01777, 0, false, ""},
      {"another user's", 0700, 65534, false, " is owned by user ID 65534, not by this user or root"},
      {"another user's, sticky", 01777, 65534, false, " is owned by user ID 65534, not by this user or root"},
      {"link to another user's", 0755, 65534, true, " is owned by user ID 65534, not by this user or root"},
      {"link to an open one", 0777, self, true,
       " is writable by group and others without the sticky bit (mode 0777)"},
      {"link to an own private one", 0700, self, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != self && !root) {
      std::cout << "skipping \"" << c.name << "\": needs root to make a directory another user owns\n";
      continue;
    }
    std::string real = dir + "/d" + std::to_string(n);
    std::string link = dir + "/l" + std::to_string(n++);
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);  // no umask here
    if (c.owner != self) {
      ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
    }
    if (c.viaLink) {
      ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    }
    std::string at = (c.viaLink ? link : real) + "/s.sock";
    // A stale socket there is left alone when the directory is refused.
    makeStaleSocket(real + "/s.sock");

    auto [listener, err] = listenSocket(at);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
      if (listener) expectServes(*listener);
    } else {
      std::string named = "socket directory \"" + real + "\"";
      if (c.viaLink) named += " (from \"" + link + "\")";
      EXPECT_EQ(err.Message(), named + c.refusal);
      EXPECT_EQ(listener, nullptr);
      EXPECT_TRUE(isSocket(real + "/s.sock")) << "nothing is removed from a refused directory";
    }
  }
}

// Every directory on the way to the socket is judged, from the root down, and
// through the targets of symbolic links, which must themselves be owned by
// this user or root; nothing is made in, or below, a directory refused.
TEST_F(SocketFileTest, EveryDirectoryOnTheWayIsJudged) {
  const bool root = ::geteuid() == 0;
  const uid_t self = ::geteuid();
  struct Case {
    const char* name;
    mode_t upMode;  // "up", a directory above the socket directory "up/sock"
    uid_t upOwner;
    bool sockExists;  // else the preparation would make "up/sock"
    bool viaLink;     // the path goes through "link", a link to "up"
    uid_t linkOwner;
    std::string refusal;  // "$" for the case's directory; empty: accepted
  };
  const std::vector<Case> cases = {
      {"above, writable by all", 0777, self, true, false, self,
       R"(socket directory "$/up/sock" is under "$/up", which is writable by group and others without the sticky bit (mode 0777))"},
      {"above, writable by group", 0775, self, true, false, self,
       R"(socket directory "$/up/sock" is under "$/up", which is writable by group without the sticky bit (mode 0775))"},
      {"above, another user's", 0755, 65534, true, false, self,
       R"(socket directory "$/up/sock" is under "$/up", which is owned by user ID 65534, not by this user or root)"},
      {"above, another user's and open, socket directory still to make", 0777, 65534, false, false, self,
       R"(socket directory "$/up/sock" is under "$/up", which is owned by user ID 65534, not by this user or root)"},
      {"above, sticky and writable by all, as /tmp", 01777, 0, false, false, self, ""},
      {"a link on the way, another user's", 0755, self, true, true, 65534,
       R"(socket directory "$/link/sock" goes through "$/link", a symbolic link owned by user ID 65534, not by this user or root)"},
      {"a link on the way, own, to an open directory", 0777, self, false, true, self,
       R"(socket directory "$/link/sock" is under "$/up", which is writable by group and others without the sticky bit (mode 0777))"},
      {"a link on the way, own, to a private directory (as /home to /usr/home)", 0755, self, false, true, self, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.upOwner != self || c.linkOwner != self) && !root) {
      std::cout << "skipping \"" << c.name << "\": needs root to make what another user owns\n";
      continue;
    }
    const std::string base = dir + "/c" + std::to_string(n++);
    const std::string up = base + "/up";
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(up.c_str(), 0700), 0);
    if (c.sockExists) {
      ASSERT_EQ(::mkdir((up + "/sock").c_str(), 0700), 0);
    }
    ASSERT_EQ(::chmod(up.c_str(), c.upMode), 0);
    if (c.upOwner != self) {
      ASSERT_EQ(::chown(up.c_str(), c.upOwner, c.upOwner), 0);
    }
    if (c.viaLink) {
      ASSERT_EQ(::symlink("up", (base + "/link").c_str()), 0);  // relative, as links often are
      if (c.linkOwner != self) {
        ASSERT_EQ(::lchown((base + "/link").c_str(), c.linkOwner, c.linkOwner), 0);
      }
    }
    const std::string path = base + (c.viaLink ? "/link" : "/up") + "/sock/s.sock";

    auto [listener, err] = listenSocket(path);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(isSocket(up + "/sock/s.sock"));
      if (listener) expectServes(*listener);
    } else {
      std::string want = c.refusal;
      for (size_t at = want.find('$'); at != std::string::npos; at = want.find('$', at + base.size())) {
        want.replace(at, 1, base);
      }
      EXPECT_EQ(err.Message(), want);
      EXPECT_EQ(listener, nullptr);
      EXPECT_EQ(exists(up + "/sock"), c.sockExists) << "nothing is made in a directory refused";
      EXPECT_FALSE(exists(up + "/sock/s.sock"));
    }
  }
}

// A symbolic link on the way flips between a private directory and another
// user's open one while the daemon starts, 300 times: each start either binds
// in the private directory or refuses the open one; none ever binds there.
TEST_F(SocketFileTest, LinkFlippedDuringStartsNeverPutsTheSocketOutside) {
  const std::string good = dir + "/good";
  const std::string theirs = dir + "/theirs";
  const std::string link = dir + "/link";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  const std::string spare = dir + "/spare";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), spare.c_str()), 0);

  // The flipping and the starts on two processors of their own where there
  // are two, so that they overlap rather than take turns.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
  }
  auto pin = [&](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flips{0};
  std::thread flipper([&] {
    if (cpus.size() == 2) pin(cpus[1]);
    // Each swap of the two links, in one step, flips where link points.
    while (!stop) {
      if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0) ++flips;
    }
  });
  if (cpus.size() == 2) pin(cpus[0]);
  while (flips == 0) std::this_thread::yield();
  const std::string refusal = "socket directory \"" + theirs + "\" (from \"" + link + "\") is ";
  int bound = 0, refused = 0, outside = 0;
  std::vector<std::string> unexpected;
  for (int start = 0; start < 300; ++start) {
    auto [listener, err] = listenSocket(link + "/s.sock");
    if (exists(theirs + "/s.sock")) {
      ++outside;
      ::unlink((theirs + "/s.sock").c_str());
    }
    if (listener) {
      ++bound;
      EXPECT_FALSE(listener->Close());
    } else if (err.Message().starts_with(refusal)) {
      ++refused;
    } else {
      unexpected.push_back(err.Message());
    }
  }
  stop = true;
  flipper.join();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(outside, 0) << bound << " bound, " << refused << " refused";
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  EXPECT_GT(bound, 0);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(exists(good + "/s.sock")) << "each listener removed its own file";
}

// The listener removes its file from the directory it was bound in, even when
// the path names another directory by then.
TEST_F(SocketFileTest, CloseRemovesTheFileWhereItWasBound) {
  const std::string first = dir + "/first";
  const std::string second = dir + "/second";
  const std::string link = dir + "/link";
  ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
  auto [listener, err] = listenSocket(link + "/s.sock");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(isSocket(first + "/s.sock"));

  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(second.c_str(), link.c_str()), 0);
  std::ofstream(second + "/s.sock") << "not the listener's";
  EXPECT_FALSE(listener->Close());
  EXPECT_FALSE(exists(first + "/s.sock"));
  EXPECT_TRUE(exists(second + "/s.sock"));
}

TEST_F(SocketFileTest, AbstractAndEmptyPathsHaveNoDirectoryToJudge) {
  std::string cwd = fs::current_path();
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  fs::current_path(dir);
  auto [abstract, err] = listenSocket("@hushmere-open-" + std::to_string(::getpid()));
  EXPECT_FALSE(err) << err.Message();
  auto [autobound, err2] = listenSocket("");
  EXPECT_FALSE(err2) << err2.Message();
  // A file-system path there is refused.
  EXPECT_EQ(listenSocket("s.sock").err.Message(), "socket directory \"" + dir + "\" (from \".\") is writable by group and others without the sticky bit (mode 0777)");
  fs::current_path(cwd);
}

TEST_F(SocketFileTest, DirectoryThatCannotBeMade) {
  std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  base::Error err = listenSocket(file + "/sub/s.sock").err;
  EXPECT_EQ(err.Message(), "failed creating socket directory: mkdir " + file + ": not a directory");
}

TEST_F(SocketFileTest, PathLengthLimit) {
  // Pad a directory so the file name lands exactly on the limit.
  std::string pad = dir + "/" + std::string(107 - dir.size() - 1 - 7, 'd');
  std::string at107 = pad + "/x.sock";
  ASSERT_EQ(at107.size(), 107u);
  auto [ok, err] = listenSocket(at107);
  ASSERT_FALSE(err) << err.Message();
  expectServes(*ok);

  // A name too long to be bound through /proc/self/fd/N/: bound from the
  // directory itself, and the working directory is as it was.
  std::string longName = dir + "/" + std::string(107 - dir.size() - 1 - 5, 'n') + ".sock";
  ASSERT_EQ(longName.size(), 107u);
  std::string cwd = fs::current_path();
  auto [bound, errLong] = listenSocket(longName);
  ASSERT_FALSE(errLong) << errLong.Message();
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_TRUE(isSocket(longName));
  expectServes(*bound);
  EXPECT_FALSE(bound->Close());
  EXPECT_FALSE(exists(longName));

  std::string at108 = pad + "/xy.sock";
  auto [none, tooLong] = listenSocket(at108);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tooLong.Message().rfind("failed listening on socket file \"" + at108 + "\": ", 0), 0u)
      << tooLong.Message();

  // The preparation ran first: a deeper directory of a too-long path exists.
  std::string deep = pad + "/newdir/" + std::string(20, 'z') + ".sock";
  EXPECT_TRUE(listenSocket(deep).err);
  EXPECT_TRUE(fs::is_directory(pad + "/newdir"));
  EXPECT_FALSE(exists(deep));
}

TEST_F(SocketFileTest, AbstractAddressHasNoFile) {
  std::string cwd = fs::current_path();
  fs::current_path(dir);
  std::string name = "@hushmere-test-" + std::to_string(::getpid());
  auto [listener, err] = listenSocket(name);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_empty(dir));
  expectServes(*listener);
  EXPECT_FALSE(listener->Close());
  EXPECT_EQ(SocketClient::Connect(name), nullptr);

  std::string longest = "@" + std::string(107, 'n');
  auto [l108, err108] = listenSocket(longest);
  EXPECT_FALSE(err108) << err108.Message();
  EXPECT_TRUE(listenSocket(longest + "n").err);
  fs::current_path(cwd);
}

TEST_F(SocketFileTest, FirstCloseRemovesTheFileLaterClosesFail) {
  std::string path = dir + "/s.sock";
  auto [listener, err] = listenSocket(path);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(listener->Close());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(SocketClient::Connect(path), nullptr);

  // A file re-created at the path is not the listener's to remove any more.
  std::ofstream(path) << "later";
  base::Error again = listener->Close();
  EXPECT_TRUE(base::Is(again, net::ErrClosed)) << again.Message();
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(base::Is(listener->TryAccept().err, net::ErrClosed));
}

TEST_F(SocketFileTest, CloseSucceedsWhenTheFileWasDeletedByHand) {
  std::string path = dir + "/s.sock";
  auto [listener, err] = listenSocket(path);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(listener->Close());
}

}  // namespace
}  // namespace hushmere::testing
