// A daemon's control socket in the test process, on a thread of its own: it
// records each command line and answers it through a handler, one
// connection after another (hushmerectl opens one per request). For what
// hushmerectl sends and how it reads the answers, without the daemon.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hushmere::ctl {

class FakeSocketDaemon {
 public:
  // The answer (one JSON line, no line feed) to a command line.
  using Handler = std::function<std::string(const std::string& line)>;

  FakeSocketDaemon(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_, 8) == 0 &&
          ::pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeSocketDaemon() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
  }
  FakeSocketDaemon(const FakeSocketDaemon&) = delete;
  FakeSocketDaemon& operator=(const FakeSocketDaemon&) = delete;

  bool Ok() const { return ok_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // False once stopped.
  bool waitReadable(int fd) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) continue;
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  void serve() {
    while (waitReadable(listen_)) {
      int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string buf;
      char chunk[512];
      bool open = true;
      while (open && waitReadable(conn)) {
        ssize_t n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
          }
          std::string answer = handler_(line) + "\n";
          if (::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) open = false;
        }
      }
      ::close(conn);
    }
  }

  std::string path_;
  Handler handler_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace hushmere::ctl
