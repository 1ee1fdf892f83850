#include "ctl/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "app/json.h"

namespace hushmere::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon's own limit for one line; an answer longer than that is not one.
constexpr size_t kMaxLine = 65536;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::strerror(err); }

std::string seconds(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s > 0 ? s : 1) + " s";
}

// Cuts complete lines off the front of a buffer.
class LineBuffer {
 public:
  void Append(const char* data, size_t n) { buf_.append(data, n); }
  // The next complete line without its line feed (and a carriage return
  // before it), or false when none is complete yet.
  bool Next(std::string* line) {
    size_t pos = buf_.find('\n');
    if (pos == std::string::npos) return false;
    *line = buf_.substr(0, pos);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    buf_.erase(0, pos + 1);
    return true;
  }
  bool Overlong() const { return buf_.size() > kMaxLine; }

 private:
  std::string buf_;
};

class SocketClient final : public Client {
 public:
  SocketClient(std::string path, std::chrono::milliseconds timeout) : path_(std::move(path)), timeout_(timeout) {}

  Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override {
    auto [answer, failure] = request("create " + std::to_string(fireInSeconds) + " " +
                                     (waitForTrackFinish ? "true" : "false") + " " + std::to_string(maxWaitSeconds));
    return failure;
  }

  Failure CancelTimer() override { return request("cancel").err; }

  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    auto [answer, failure] = request("get");
    if (failure) return {{}, failure};
    auto it = answer.find("result");
    if (it == answer.end()) return {{}, Failure::Broken("the daemon at " + path_ + " answered get without a result")};
    auto [config, err] = app::DBusTimerConfigFromJson(*it);
    if (err) return {{}, Failure::Broken("the daemon at " + path_ + " sent " + err.Message())};
    return {config, {}};
  }

  Failure Watch(int stopFd, const std::function<void()>& onReady,
                const std::function<void(const Event&)>& onEvent) override {
    auto [fd, failure] = connect();
    if (failure) return failure;
    // The daemon adds a connection to its event list before it serves its
    // first line: once "has" is answered, no event can pass us by.
    if (Failure f = send(fd.get(), "has")) return f;
    bool ready = false;
    LineBuffer lines;
    char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Failure::Broken("waiting for events: " + errnoText(errno));
      }
      if (fds[1].revents) return {};
      if (!fds[0].revents) continue;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Failure::Broken("the connection to the daemon at " + path_ + " failed: " + errnoText(errno));
      }
      if (n == 0) return Failure::Broken("the daemon at " + path_ + " closed the connection");
      lines.Append(buf, static_cast<size_t>(n));
      std::string line;
      while (lines.Next(&line)) {
        app::Json j = app::Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (!ready && j.contains("ok")) {
          ready = true;
          onReady();
          continue;
        }
        auto it = j.find("event");
        if (it == j.end() || !it->is_string()) continue;
        onEvent(Event{it->get<std::string>(), line});
      }
      if (lines.Overlong()) return Failure::Broken("the daemon at " + path_ + " sent a line that is too long");
    }
  }

 private:
  // Connects and checks who serves the socket; nothing is sent before that.
  base::Result<UniqueFd, Failure> connect() {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (path_.empty()) return {{}, Failure::Unreachable("the socket path is empty")};
    if (path_[0] == '@') {
      // Abstract namespace: a leading NUL, then the name; no file exists.
      if (path_.size() > sizeof addr.sun_path) {
        return {{}, Failure::Unreachable("the socket address " + path_ + " is too long")};
      }
      std::memcpy(addr.sun_path + 1, path_.data() + 1, path_.size() - 1);
      len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path_.size());
    } else {
      if (path_.size() >= sizeof addr.sun_path) {
        return {{}, Failure::Unreachable("the socket path " + path_ + " is too long (at most " +
                                         std::to_string(sizeof addr.sun_path - 1) + " bytes)")};
      }
      std::memcpy(addr.sun_path, path_.data(), path_.size());
      len = static_cast<socklen_t>(sizeof addr);
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return {{}, Failure::Broken("cannot create a socket: " + errnoText(errno))};
    // Bounds connect() when the listener's queue is full, and every send.
    auto ms = timeout_.count();
    struct timeval tv {
      static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)
    };
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      switch (err) {
        case ENOENT:
        case ENOTDIR:
          return {{}, Failure::Unreachable("no socket at " + path_)};
        case ECONNREFUSED:
          return {{}, Failure::Unreachable("nothing is listening on " + path_)};
        case EACCES:
        case EPERM:
          return {{}, Failure::Unreachable("no permission to connect to " + path_)};
        case EAGAIN:
        case EINPROGRESS:
          return {{}, Failure::Broken("the daemon at " + path_ + " did not accept the connection within " +
                                      seconds(timeout_))};
        default:
          return {{}, Failure::Unreachable("cannot connect to " + path_ + ": " + errnoText(err))};
      }
    }
    auto [peer, err] = PeerUid(fd.get());
    if (err) return {{}, Failure::Broken("cannot tell who serves " + path_ + ": " + err.Message())};
    if (!TrustedPeer(peer, ::geteuid())) {
      return {{}, Failure::Untrusted("the socket " + path_ + " is served by user ID " + std::to_string(peer) +
                                     ", not by you; refusing to talk to it")};
    }
    return {std::move(fd), {}};
  }

  Failure send(int fd, const std::string& command) {
    std::string out = command + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure::Broken("sending to the daemon at " + path_ + ": " + errnoText(errno));
      }
      sent += static_cast<size_t>(n);
    }
    return {};
  }

  // Sends one command line and gives its answer, skipping event lines.
  base::Result<app::Json, Failure> request(const std::string& command) {
    auto [fd, failure] = connect();
    if (failure) return {{}, failure};
    if (Failure f = send(fd.get(), command)) return {{}, f};
    auto deadline = Clock::now() + timeout_;
    LineBuffer lines;
    char buf[4096];
    for (;;) {
      std::string line;
      while (lines.Next(&line)) {
        app::Json j = app::Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          return {{}, Failure::Broken("the daemon at " + path_ + " sent an answer that is not a JSON object")};
        }
        auto ok = j.find("ok");
        if (ok == j.end()) continue;  // an event line pushed meanwhile
        if (!ok->is_boolean()) return {{}, Failure::Broken("the daemon at " + path_ + " sent a malformed answer")};
        if (ok->get<bool>()) return {std::move(j), {}};
        auto e = j.find("error");
        if (e == j.end() || !e->is_object() || !e->contains("name") || !(*e)["name"].is_string()) {
          return {{}, Failure::Broken("the daemon at " + path_ + " refused without naming an error")};
        }
        std::string message;
        if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
        return {{}, Failure::Refused((*e)["name"].get<std::string>(), message)};
      }
      if (lines.Overlong()) return {{}, Failure::Broken("the daemon at " + path_ + " sent a line that is too long")};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {{}, Failure::Broken("no answer from the daemon at " + path_ + " within " + seconds(timeout_))};
      struct pollfd p = {fd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return {{}, Failure::Broken("waiting for the daemon: " + errnoText(errno))};
      if (r <= 0) continue;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {{}, Failure::Broken("reading from the daemon at " + path_ + ": " + errnoText(errno))};
      }
      if (n == 0) return {{}, Failure::Broken("the daemon at " + path_ + " closed the connection without answering")};
      lines.Append(buf, static_cast<size_t>(n));
    }
  }

  std::string path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Client> NewSocketClient(std::string path, std::chrono::milliseconds timeout) {
  return std::make_unique<SocketClient>(std::move(path), timeout);
}

base::Result<uid_t> PeerUid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return {0, base::Error::New(std::string("reading the peer's credentials: ") + std::strerror(errno))};
  }
  return {cred.uid, {}};
}

bool TrustedPeer(uid_t peer, uid_t self) { return peer == self || peer == 0; }

}  // namespace hushmere::ctl
