// A Unix-socket relay in front of a bus that holds the first client's
// connection unanswered until the test releases it: the daemon then sits in
// its connect step, which is how a test holds start-up still.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/wait.h"

namespace hushmere::testing {

class StallingProxy {
 public:
  // busAddress: "unix:path=...[,guid=...]" of the real bus.
  StallingProxy(const std::string& socketPath, const std::string& busAddress) : path_(socketPath) {
    const std::string prefix = "unix:path=";
    if (busAddress.rfind(prefix, 0) != 0) throw std::runtime_error("not a unix:path address: " + busAddress);
    target_ = busAddress.substr(prefix.size());
    target_ = target_.substr(0, target_.find(','));

    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = makeAddr(path_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
      throw std::runtime_error("proxy listen: " + std::string(std::strerror(errno)));
    }
    acceptor_ = std::thread([this] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        client_ = fd;
        accepted_ = true;
      }
    });
  }

  ~StallingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : {client_.load(), upstream_}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread* t : {&up_, &down_}) {
      if (t->joinable()) t->join();
    }
    for (int fd : {client_.load(), upstream_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
  }

  std::string Address() const { return "unix:path=" + path_; }
  // True once the client has connected (and waits for an answer).
  bool WaitForClient() const { return WaitFor([this] { return accepted_.load(); }); }

  // Connects the held client to the real bus and relays both ways.
  void Release() {
    upstream_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = makeAddr(target_);
    if (::connect(upstream_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("proxy connect: " + std::string(std::strerror(errno)));
    }
    int client = client_.load();
    up_ = std::thread([client, up = upstream_] { relay(client, up); });
    down_ = std::thread([client, up = upstream_] { relay(up, client); });
  }

 private:
  static sockaddr_un makeAddr(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  static void relay(int from, int to) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string path_;
  std::string target_;
  int listener_ = -1;
  std::atomic<int> client_{-1};
  std::atomic<bool> accepted_{false};
  int upstream_ = -1;
  std::thread acceptor_, up_, down_;
};

}  // namespace hushmere::testing
