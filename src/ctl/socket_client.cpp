#include "ctl/socket_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <cerrno>
#include <thread>
#include <utility>

#include "wire/json.h"
#include "net/conn.h"
#include "net/error.h"

namespace hushmere::ctl {
namespace {

using Clock = std::chrono::steady_clock;
using net::Conn;

// The daemon's own limit for one line; an answer longer than that is not one.
constexpr size_t kMaxLine = 65536;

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

// Ends a blocking read on conn by closing it, from a thread of its own, once
// the deadline passes. Destroying it first stops the watch.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<Conn> conn, Clock::time_point deadline) : conn_(std::move(conn)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, deadline] {
      struct pollfd owner = {wake_[0], POLLIN, 0};
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int r = ::poll(&owner, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) return;  // the owner is done
        // Time is up (or poll failed: do not hang).
        fired_ = true;
        (void)conn_->Close();
        return;
      }
    });
  }
  ~Watchdog() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True once it closed the connection.
  bool Fired() const { return fired_; }

 private:
  std::shared_ptr<Conn> conn_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> fired_{false};
  std::thread thread_;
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
    auto [config, err] = wire::DBusTimerConfigFromJson(*it);
    if (err) return {{}, Failure::Broken("the daemon at " + path_ + " sent " + err.Message())};
    return {config, {}};
  }

  Failure Watch(int stopFd, WatchSink& sink) override {
    auto [peer, failure] = connect();
    if (failure) return failure;
    std::shared_ptr<Conn> conn = peer.conn;
    uid_t peerUid = peer.uid;
    // The daemon adds a connection to its event list before it serves its
    // first line: once "has" is answered, no event can pass us by.
    if (Failure f = send(*conn, "has")) return ownerRefused(peerUid) ? refusedFailure(peerUid) : f;
    Inbox inbox;
    if (base::Error err = inbox.Open()) return Failure::Broken(err.Message());
    std::thread reader([&inbox, c = conn] { readInto(*c, inbox); });
    Failure result = follow(inbox, stopFd, sink, peerUid);
    (void)conn->Close();  // ends the reader's blocking read
    reader.join();
    return result;
  }

 private:
  // Lines read by the reader thread, handed to the watching thread.
  struct Inbox {
    std::mutex mu;
    std::deque<std::string> lines;    // guarded by mu
    std::optional<std::string> end;   // guarded by mu; why the stream ended
    bool overlong = false;            // guarded by mu
    int wake[2] = {-1, -1};           // a byte in wake[0] says "look"

    base::Error Open() {
      if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return net::ErrnoError("creating a pipe", errno);
      return {};
    }
    ~Inbox() {
      for (int fd : wake) {
        if (fd >= 0) ::close(fd);
      }
    }
    void Notify() {
      char b = 1;
      (void)!::write(wake[1], &b, 1);  // a full pipe already says "look"
    }
  };

  static void readInto(Conn& conn, Inbox& inbox) {
    LineBuffer lines;
    char buf[4096];
    for (;;) {
      auto [n, err] = conn.Read(buf, sizeof buf);
      std::lock_guard lock(inbox.mu);
      if (err || n == 0) {
        inbox.end = err ? err.Message() : std::string();
        inbox.Notify();
        return;
      }
      lines.Append(buf, n);
      std::string line;
      while (lines.Next(&line)) inbox.lines.push_back(std::move(line));
      if (lines.Overlong()) {
        inbox.overlong = true;
        inbox.end = std::string("too long");
      }
      inbox.Notify();
      if (inbox.end) return;
    }
  }

  Failure follow(Inbox& inbox, int stopFd, WatchSink& sink, uid_t peer) {
    bool ready = false;
    for (;;) {
      if (sink.Done()) return {};
      std::optional<std::chrono::milliseconds> wake = sink.NextWake();
      if (wake && wake->count() <= 0) {
        sink.OnWake();
        continue;
      }
      // The events, and the stop and hang-up descriptors when there are.
      struct pollfd fds[3] = {{inbox.wake[0], POLLIN, 0}, {stopFd, POLLIN, 0}, {sink.HangupFd(), 0, 0}};
      int timeout = wake ? static_cast<int>(std::min<int64_t>(wake->count(), INT32_MAX)) : -1;
      int r = ::poll(fds, 3, timeout);  // negative descriptors are left out
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Failure::Broken("waiting for the daemon's events: " + net::ErrnoError("poll", errno).Message());
      if (r > 0 && (fds[1].revents || fds[2].revents)) return {};
      if (r == 0) {
        sink.OnWake();
        continue;
      }
      char drain[64];
      while (::read(inbox.wake[0], drain, sizeof drain) > 0) {
      }
      std::deque<std::string> lines;
      std::optional<std::string> end;
      bool overlong;
      {
        std::lock_guard lock(inbox.mu);
        lines.swap(inbox.lines);
        end = inbox.end;
        overlong = inbox.overlong;
      }
      for (const std::string& line : lines) {
        wire::Json j = wire::Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (!ready && j.contains("ok")) {
          ready = true;
          sink.OnReady();
          continue;
        }
        auto it = j.find("event");
        if (it == j.end() || !it->is_string()) continue;
        sink.OnEvent(Event{it->get<std::string>(), line});
      }
      if (!end) continue;
      if (overlong) return Failure::Broken("the daemon at " + path_ + " sent a line that is too long");
      if (!ready && ownerRefused(peer)) return refusedFailure(peer);
      if (!end->empty()) return Failure::Broken("the connection to the daemon at " + path_ + " failed: " + *end);
      return Failure::Broken("the daemon at " + path_ + " closed the connection");
    }
  }

  // A daemon we trust but that is not us is root's, which serves only root:
  // a connection it ends unanswered is a refusal of this user.
  static bool ownerRefused(uid_t peer) { return peer != ::geteuid(); }
  Failure refusedFailure(uid_t peer) const {
    return Failure::Broken("the daemon at " + path_ + " runs as " + (peer == 0 ? "root" : "user ID " + std::to_string(peer)) +
                           " and refused this user (user ID " + std::to_string(::geteuid()) +
                           "): it serves only its own user; start your own daemon, or pick it with --socket PATH or --dbus");
  }

  struct Peer {
    std::shared_ptr<Conn> conn;
    uid_t uid = 0;  // who serves it: us, or root
  };

  // Connects and checks who serves the socket; nothing is sent before that.
  base::Result<Peer, Failure> connect() {
    if (path_.empty()) return {{}, Failure::Unreachable("the socket path is empty")};
    auto dialed = net::Dial(path_, timeout_);
    const base::Error& err = dialed.err;
    std::shared_ptr<Conn> conn = dialed.value;
    if (err) {
      auto is = [message = err.Message()](int code) { return message == net::ErrnoError("connect", code).Message(); };
      if (is(ENOENT) || is(ENOTDIR)) return {{}, Failure::Unreachable("no socket at " + path_)};
      if (is(ECONNREFUSED)) return {{}, Failure::Unreachable("nothing is listening on " + path_)};
      if (is(EACCES) || is(EPERM)) return {{}, Failure::Unreachable("no permission to connect to " + path_)};
      if (is(ETIMEDOUT)) {
        return {{}, Failure::Broken("the daemon at " + path_ + " did not accept the connection within " +
                                         seconds(timeout_))};
      }
      return {{}, Failure::Unreachable("cannot connect to " + path_ + ": " + err.Message())};
    }
    auto [peer, peerErr] = conn->PeerUid();
    if (peerErr) return {{}, Failure::Broken("cannot tell who serves " + path_ + ": " + peerErr.Message())};
    if (!TrustedPeer(peer, ::geteuid())) {
      return {{}, Failure::Untrusted("the socket " + path_ + " is served by user ID " + std::to_string(peer) +
                                          ", not by you; refusing to talk to it")};
    }
    return {Peer{conn, peer}, {}};
  }

  Failure send(Conn& conn, const std::string& command) {
    if (base::Error err = conn.Write(command + "\n", timeout_)) {
      return Failure::Broken("sending to the daemon at " + path_ + ": " + err.Message());
    }
    return {};
  }

  // Sends one command line and gives its answer, skipping event lines.
  base::Result<wire::Json, Failure> request(const std::string& command) {
    auto [peer, failure] = connect();
    if (failure) return {{}, failure};
    std::shared_ptr<Conn> conn = peer.conn;
    Watchdog timeout(conn, Clock::now() + timeout_);
    auto noAnswer = [&] {
      return base::Result<wire::Json, Failure>{
          {}, Failure::Broken("no answer from the daemon at " + path_ + " within " + seconds(timeout_))};
    };
    if (Failure f = send(*conn, command)) {
      if (timeout.Fired()) return noAnswer();
      return {{}, ownerRefused(peer.uid) ? refusedFailure(peer.uid) : f};
    }
    LineBuffer lines;
    char buf[4096];
    for (;;) {
      std::string line;
      while (lines.Next(&line)) {
        wire::Json j = wire::Json::parse(line, nullptr, false);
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
      auto [n, err] = conn->Read(buf, sizeof buf);
      if (timeout.Fired()) return noAnswer();
      if ((err || n == 0) && ownerRefused(peer.uid)) return {{}, refusedFailure(peer.uid)};
      if (err) return {{}, Failure::Broken("reading from the daemon at " + path_ + ": " + err.Message())};
      if (n == 0) return {{}, Failure::Broken("the daemon at " + path_ + " closed the connection without answering")};
      lines.Append(buf, n);
    }
  }

  std::string path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<Client> NewSocketClient(std::string path, std::chrono::milliseconds timeout) {
  return std::make_unique<SocketClient>(std::move(path), timeout);
}

bool TrustedPeer(uid_t peer, uid_t self) { return peer == self || peer == 0; }

}  // namespace hushmere::ctl
