// The socket front-end beside a floor measured in the same run over the same
// kind of socket (a Unix stream socket file):
//   - request round trips ("has", "get") with 1 and with 32 concurrent
//     clients, against a bare echo server (one thread per connection that
//     writes back what it reads);
//   - one event fanned out to 500 clients, against a bare server that writes
//     one line to each of its 500 connections from a fresh thread.
// Prints the per-request (or per-event) times and their ratio.
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/socket_controller.h"
#include "base/log.h"
#include "daemon/socket_file.h"
#include "timer/timer.h"

using namespace hushmere;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "socket_bench: %s\n", what.c_str());
  std::exit(1);
}

int connectTo(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    die("connect " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// Sends line and reads up to and including the next line feed.
void roundTrip(int fd, const std::string& line, std::string& buf) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) die("send");
  buf.clear();
  char chunk[512];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) die("recv");
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.back() == '\n') return;
  }
}

// The bare floor: echoes every byte back, one thread per connection.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    auto [l, err] = daemon::listenSocket(path);
    if (err) die(err.Message());
    listener_ = l;
    std::thread([l = listener_] {
      for (;;) {
        auto [conn, aerr] = l->Accept();
        if (aerr) return;
        std::thread([conn = conn] {
          char buf[4096];
          for (;;) {
            auto [n, rerr] = conn->Read(buf, sizeof buf);
            if (rerr || n == 0) break;
            if (conn->Write(std::string_view(buf, n), std::chrono::seconds(5))) break;
          }
          (void)conn->Close();
        }).detach();
      }
    }).detach();
  }
  ~EchoServer() { (void)listener_->Close(); }

 private:
  std::shared_ptr<daemon::Listener> listener_;
};

// The front-end over the real engine, logging nowhere.
struct Daemon {
  explicit Daemon(const std::string& path) {
    auto logger = std::make_shared<base::Logger>([](std::string_view) {});
    engine = timer::New(nullptr, logger);
    auto [l, err] = daemon::listenSocket(path);
    if (err) die(err.Message());
    listener = l;
    controller = app::NewSocketController(logger, engine);
    if (base::Error rerr = controller->Register({listener})) die(rerr.Message());
  }
  ~Daemon() {
    (void)controller->Close();
    (void)listener->Close();
    controller->Wait();
    (void)engine->Close();
  }
  std::shared_ptr<timer::Timer> engine;
  std::shared_ptr<daemon::Listener> listener;
  std::shared_ptr<app::SocketController> controller;
};

// Nanoseconds per request: clients × requests round trips over the wall time
// they took together.
double requestsNs(const std::string& path, const std::string& line, int clients, int requests) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(connectTo(path));
  std::string warm;
  for (int fd : fds) roundTrip(fd, line, warm);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      std::string buf;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < requests; ++i) roundTrip(fd, line, buf);
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  auto elapsed = Clock::now() - start;
  for (int fd : fds) ::close(fd);
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         (static_cast<double>(clients) * requests);
}

// Waits until every one of fds has received one whole line.
void readOneLineEach(int epfd, const std::vector<int>& fds, std::vector<std::string>& pending) {
  size_t done = 0;
  for (auto& p : pending) p.clear();
  std::vector<epoll_event> events(256);
  std::vector<bool> got(fds.size(), false);
  while (done < fds.size()) {
    int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 10'000);
    if (n <= 0) die("event did not reach every client");
    for (int i = 0; i < n; ++i) {
      size_t k = events[i].data.u32;
      char chunk[256];
      ssize_t r = ::recv(fds[k], chunk, sizeof chunk, MSG_DONTWAIT);
      if (r <= 0) continue;
      pending[k].append(chunk, static_cast<size_t>(r));
      if (!got[k] && pending[k].find('\n') != std::string::npos) {
        got[k] = true;
        ++done;
      }
    }
  }
}

struct FanOutClients {
  FanOutClients(const std::string& path, int count) : pending(static_cast<size_t>(count)) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(path);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      fds.push_back(fd);
    }
  }
  ~FanOutClients() {
    for (int fd : fds) ::close(fd);
    ::close(epfd);
  }
  int epfd;
  std::vector<int> fds;
  std::vector<std::string> pending;
};

// The bare fan-out floor: holds its connections and writes one line to each
// from a fresh thread, as the front-end does on its event task.
class FanOutServer {
 public:
  FanOutServer(const std::string& path, int count) {
    auto [l, err] = daemon::listenSocket(path);
    if (err) die(err.Message());
    listener_ = l;
    acceptor_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        auto [conn, aerr] = listener_->Accept();
        if (aerr) return;
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
      }
    });
  }
  ~FanOutServer() {
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& c : conns_) (void)c->Close();
    (void)listener_->Close();
  }
  void WaitAccepted() { acceptor_.join(); }
  void Broadcast(const std::string& line) {
    std::vector<std::shared_ptr<daemon::Conn>> copy;
    {
      std::lock_guard lock(mu_);
      copy = conns_;
    }
    std::thread([copy, line] {
      for (auto& c : copy) (void)c->Write(line, std::chrono::seconds(5));
    }).detach();
  }

 private:
  std::shared_ptr<daemon::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<daemon::Conn>> conns_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void raiseFileLimit(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

void report(const char* what, double floorNs, double oursNs) {
  std::printf("%-44s floor %9.2f us   hushmere %9.2f us   ratio %5.2fx\n", what, floorNs / 1000, oursNs / 1000,
              oursNs / floorNs);
}

}  // namespace

int main() {
  raiseFileLimit(4096);
  char tmpl[] = "/tmp/hmbench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  const std::string floorPath = dir + "/floor.sock";
  const std::string oursPath = dir + "/ours.sock";

  {
    EchoServer echo(floorPath);
    Daemon d(oursPath);
    struct Load {
      const char* name;
      const char* line;
      int clients;
      int requests;
    };
    const Load loads[] = {
        {"round trip \"has\", 1 client", "has\n", 1, 20000},
        {"round trip \"get\", 1 client", "get\n", 1, 20000},
        {"round trip \"has\", 32 clients (per request)", "has\n", 32, 1000},
        {"round trip \"get\", 32 clients (per request)", "get\n", 32, 1000},
    };
    for (const Load& load : loads) {
      std::vector<double> floorRuns, oursRuns;
      for (int rep = 0; rep < 5; ++rep) {
        floorRuns.push_back(requestsNs(floorPath, load.line, load.clients, load.requests));
        oursRuns.push_back(requestsNs(oursPath, load.line, load.clients, load.requests));
      }
      report(load.name, median(floorRuns), median(oursRuns));
    }
  }

  {
    constexpr int kClients = 500;
    constexpr int kRounds = 40;
    std::vector<double> floorRuns, oursRuns;
    {
      FanOutServer server(floorPath + "2", kClients);
      FanOutClients clients(floorPath + "2", kClients);
      server.WaitAccepted();
      for (int r = 0; r < kRounds; ++r) {
        auto start = Clock::now();
        server.Broadcast("{\"event\":\"TimerConfigured\"}\n");
        readOneLineEach(clients.epfd, clients.fds, clients.pending);
        floorRuns.push_back(static_cast<double>((Clock::now() - start).count()));
      }
    }
    {
      Daemon d(oursPath + "2");
      FanOutClients clients(oursPath + "2", kClients);
      while (d.controller->ClientCount() < static_cast<size_t>(kClients)) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        dto::TimerConfig config;
        config.CreatedAt = base::SystemNow();
        config.FireAt = config.CreatedAt + std::chrono::seconds(600);
        auto start = Clock::now();
        if (d.engine->CreateTimer(config)) die("create");
        readOneLineEach(clients.epfd, clients.fds, clients.pending);
        oursRuns.push_back(static_cast<double>((Clock::now() - start).count()));
        if (d.engine->CancelTimer()) die("cancel");
        readOneLineEach(clients.epfd, clients.fds, clients.pending);
      }
    }
    report("one event to 500 clients (all received)", median(floorRuns), median(oursRuns));
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
