#include "ctl/socket_client.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "ctl/drive.h"
#include "ctl/watch_run.h"
#include "net/dial.h"
#include "net/error.h"
#include "net/fd.h"
#include "net/io.h"
#include "wire/json.h"
#include "wire/line.h"

namespace hushmere::ctl {
namespace {

std::string seconds(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s > 0 ? s : 1) + " s";
}

// One connection to the daemon on the client's loop: what is sent goes out
// as the socket takes it, what arrives is cut into lines by the socket's
// framing. Reading stops at the end of the stream, a read error or a line
// that is too long; every change is told to the owner's hook.
class stream {
 public:
  stream(base::Loop& loop, net::Fd fd) : fd_(std::move(fd)) {
    watch_ = loop.WatchFd(fd_.Get(), base::kReadable, [this](unsigned ready) { onReady(ready); });
  }
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Runs after anything changed, from within a loop callback.
  void OnChange(std::function<void()> fn) { changed_ = std::move(fn); }

  void Send(std::string_view data) {
    out_.append(data);
    update();
  }
  bool Sending() const { return !out_.empty(); }

  // The next complete line, without its line feed.
  bool Next(std::string* line) {
    if (lines_.empty()) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }
  bool HasLine() const { return !lines_.empty(); }
  bool TooLong() const { return tooLong_; }
  // The daemon closed its end.
  bool Ended() const { return ended_; }
  const base::Error& ReadError() const { return readErr_; }
  const base::Error& WriteError() const { return writeErr_; }
  // Something beyond lines happened: nothing more will arrive, or a write failed.
  bool Broken() const { return tooLong_ || ended_ || readErr_ || writeErr_; }

 private:
  bool reading() const { return !tooLong_ && !ended_ && !readErr_; }

  void update() {
    unsigned events = (reading() ? base::kReadable : 0) | (out_.empty() || writeErr_ ? 0 : base::kWritable);
    watch_.SetEvents(events);
  }

  void onReady(unsigned ready) {
    if (!out_.empty() && !writeErr_ && (ready & (base::kWritable | base::kFailed | base::kHungUp))) {
      auto [n, err] = net::WriteSome(fd_.Get(), out_);
      if (err && !net::WouldBlock(err)) {
        writeErr_ = err;
        out_.clear();
      } else {
        out_.erase(0, n);
      }
    }
    if (reading() && (ready & (base::kReadable | base::kFailed | base::kHungUp))) read();
    update();
    if (changed_) changed_();
  }

  void read() {
    char buf[4096];
    for (;;) {
      auto [n, err] = net::ReadSome(fd_.Get(), buf, sizeof buf);
      if (err) {
        if (!net::WouldBlock(err)) readErr_ = err;
        return;
      }
      if (n == 0) {
        // Bytes after the last line feed are an unfinished line, not an
        // answer: the daemon went away while writing it.
        ended_ = true;
        return;
      }
      framer_.Append(buf, n);
      std::string line;
      for (;;) {
        wire::LineFramer::Status status = framer_.Next(&line);
        if (status == wire::LineFramer::Status::kLine) {
          lines_.push_back(std::move(line));
          continue;
        }
        if (status == wire::LineFramer::Status::kTooLong) {
          tooLong_ = true;
          return;
        }
        break;
      }
    }
  }

  net::Fd fd_;
  base::Watch watch_;
  wire::LineFramer framer_;
  std::string out_;  // not written yet
  std::deque<std::string> lines_;
  bool tooLong_ = false;
  bool ended_ = false;
  base::Error readErr_;
  base::Error writeErr_;
  std::function<void()> changed_;
};

class SocketClient final : public Client {
 public:
  SocketClient(base::Loop& loop, std::string path, std::chrono::milliseconds timeout)
      : loop_(loop), path_(std::move(path)), timeout_(timeout) {}

  Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override {
    return request("create " + std::to_string(fireInSeconds) + " " + (waitForTrackFinish ? "true" : "false") + " " +
                   std::to_string(maxWaitSeconds))
        .err;
  }

  Failure CancelTimer() override { return request("cancel").err; }

  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    auto [answer, failure] = request("get");
    if (failure) return {{}, failure};
    if (!answer.Result) {
      return {{}, Failure::Broken("the daemon at " + path_ + " answered get without a result")};
    }
    auto [config, err] = wire::DBusTimerConfigFromJson(*answer.Result);
    if (err) return {{}, Failure::Broken("the daemon at " + path_ + " sent " + err.Message())};
    return {config, {}};
  }

  base::Result<TimerStatus, Failure> GetStatus() override {
    if (!statusUnknown_) {
      auto [answer, failure] = request("status");
      if (failure.kind == Failure::Kind::kRefused && failure.name == kErrUnknownCommandName) {
        // An older daemon: its record alone, and no more asking.
        statusUnknown_ = true;
      } else if (failure) {
        return {{}, failure};
      } else if (!answer.Result) {
        return {{}, Failure::Broken("the daemon at " + path_ + " answered status without a result")};
      } else {
        auto [status, err] = TimerStatusFromJson(*answer.Result);
        if (err) return {{}, Failure::Broken("the daemon at " + path_ + " sent " + err.Message())};
        return {status, {}};
      }
    }
    auto [timer, failure] = GetTimer();
    return {StatusOfRecord(timer), failure};
  }

  Failure Arm(const ArmRequest& r) override { return request(ArmLine(r)).err; }

  Failure Reload() override { return request("reload").err; }

  Failure Watch(int stopFd, WatchSink& sink) override {
    // The daemon may have been replaced (a follower that waits for it): ask
    // the one that answers now whether it knows status.
    statusUnknown_ = false;
    auto [peer, failure] = connect();
    if (failure) return failure;
    const uid_t peerUid = peer.uid;
    stream s(loop_, std::move(peer.fd));
    WatchRun run(loop_, stopFd, sink);
    // The daemon adds a connection to its event list before it serves its
    // first line: once "has" is answered, no event can pass us by.
    bool ready = false;
    s.OnChange([&] {
      std::string line;
      while (s.Next(&line)) {
        wire::Json j = wire::Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (!ready && j.contains("ok")) {
          ready = true;
          run.Ready();
          continue;
        }
        auto it = j.find("event");
        if (it == j.end() || !it->is_string()) continue;
        run.Deliver(Event{it->get<std::string>(), line});
      }
      if (s.TooLong()) return run.End(Failure::Broken("the daemon at " + path_ + " sent a line that is too long"));
      if (s.WriteError()) {
        return run.End(ownerRefused(peerUid) ? refusedFailure(peerUid) : sendFailure(s.WriteError()));
      }
      if (!s.ReadError() && !s.Ended()) return;
      if (!ready && ownerRefused(peerUid)) return run.End(refusedFailure(peerUid));
      if (s.ReadError()) {
        return run.End(
            Failure::Broken("the connection to the daemon at " + path_ + " failed: " + s.ReadError().Message()));
      }
      run.End(Failure::Broken("the daemon at " + path_ + " closed the connection"));
    });
    s.Send("has\n");
    base::Source sendLimit = loop_.After(timeout_, [&] {
      if (s.Sending()) run.End(sendFailure(base::Error::Wrap("write", net::ErrWriteTimeout)));
    });
    return run.Run();
  }

 private:
  // A daemon we trust but that is not us is root's, which serves only root:
  // a connection it ends unanswered is a refusal of this user.
  static bool ownerRefused(uid_t peer) { return peer != ::geteuid(); }
  Failure refusedFailure(uid_t peer) const {
    return Failure::Broken("the daemon at " + path_ + " runs as " +
                           (peer == 0 ? "root" : "user ID " + std::to_string(peer)) +
                           " and refused this user (user ID " + std::to_string(::geteuid()) +
                           "): it serves only its own user; start your own daemon, or pick it with --socket PATH or "
                           "--dbus");
  }
  Failure sendFailure(const base::Error& err) const {
    return Failure::Broken("sending to the daemon at " + path_ + ": " + err.Message());
  }

  struct Peer {
    net::Fd fd;
    uid_t uid = 0;  // who serves it: us, or root
  };

  // Connects and checks who serves the socket; nothing is sent before that.
  // A Unix connect waits only while the listener's queue is full, and no
  // longer than the time limit.
  base::Result<Peer, Failure> connect() {
    if (path_.empty()) return {{}, Failure::Unreachable("the socket path is empty")};
    auto [fd, err] = net::DialFd(path_, timeout_);
    if (err) {
      if (net::IsErrno(err, ENOENT) || net::IsErrno(err, ENOTDIR)) {
        return {{}, Failure::Unreachable("no socket at " + path_)};
      }
      if (net::IsErrno(err, ECONNREFUSED)) return {{}, Failure::Unreachable("nothing is listening on " + path_)};
      if (net::IsErrno(err, EACCES) || net::IsErrno(err, EPERM)) {
        return {{}, Failure::Unreachable("no permission to connect to " + path_)};
      }
      if (net::IsErrno(err, ETIMEDOUT)) {
        return {
            {},
            Failure::Broken("the daemon at " + path_ + " did not accept the connection within " + seconds(timeout_))};
      }
      return {{}, Failure::Unreachable("cannot connect to " + path_ + ": " + err.Message())};
    }
    auto [peer, peerErr] = net::PeerUid(fd.Get());
    if (peerErr) return {{}, Failure::Broken("cannot tell who serves " + path_ + ": " + peerErr.Message())};
    if (!TrustedPeer(peer, ::geteuid())) {
      return {{},
              Failure::Untrusted("the socket " + path_ + " is served by user ID " + std::to_string(peer) +
                                 ", not by you; refusing to talk to it")};
    }
    return {Peer{std::move(fd), peer}, {}};
  }

  // One line of the daemon's as the answer to a request; nullopt for an
  // event line pushed meanwhile.
  std::optional<base::Result<wire::SocketResponse, Failure>> answerOf(const std::string& line) const {
    using Answer = base::Result<wire::SocketResponse, Failure>;
    wire::Json j = wire::Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Answer{{}, Failure::Broken("the daemon at " + path_ + " sent an answer that is not a JSON object")};
    }
    auto ok = j.find("ok");
    if (ok == j.end()) return std::nullopt;
    auto [answer, err] = wire::SocketResponseFromJson(j);
    if (err && ok->is_boolean() && !ok->get<bool>()) {
      return Answer{{}, Failure::Broken("the daemon at " + path_ + " refused without naming an error")};
    }
    if (err) return Answer{{}, Failure::Broken("the daemon at " + path_ + " sent a malformed answer")};
    if (answer.OK) return Answer{std::move(answer), {}};
    if (!answer.Error) {
      return Answer{{}, Failure::Broken("the daemon at " + path_ + " refused without naming an error")};
    }
    return Answer{{}, Failure::Refused(answer.Error->Name, answer.Error->Message)};
  }

  // Sends one command line and gives its answer, skipping event lines.
  base::Result<wire::SocketResponse, Failure> request(const std::string& command) {
    auto [peer, failure] = connect();
    if (failure) return {{}, failure};
    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    stream s(loop_, std::move(peer.fd));
    s.Send(command + "\n");
    auto news = [&] { return s.HasLine() || s.Broken(); };
    for (;;) {
      if (!RunUntil(loop_, news, deadline)) {
        return {{}, Failure::Broken("no answer from the daemon at " + path_ + " within " + seconds(timeout_))};
      }
      std::string line;
      while (s.Next(&line)) {
        if (auto answer = answerOf(line)) return std::move(*answer);
      }
      if (s.TooLong()) return {{}, Failure::Broken("the daemon at " + path_ + " sent a line that is too long")};
      if (s.WriteError()) {
        return {{}, ownerRefused(peer.uid) ? refusedFailure(peer.uid) : sendFailure(s.WriteError())};
      }
      if ((s.ReadError() || s.Ended()) && ownerRefused(peer.uid)) return {{}, refusedFailure(peer.uid)};
      if (s.ReadError()) {
        return {{}, Failure::Broken("reading from the daemon at " + path_ + ": " + s.ReadError().Message())};
      }
      if (s.Ended()) {
        return {{}, Failure::Broken("the daemon at " + path_ + " closed the connection without answering")};
      }
    }
  }

  base::Loop& loop_;
  std::string path_;
  std::chrono::milliseconds timeout_;
  bool statusUnknown_ = false;  // the daemon answered status with UnknownCommand
};

}  // namespace

std::unique_ptr<Client> NewSocketClient(base::Loop& loop, std::string path, std::chrono::milliseconds timeout) {
  return std::make_unique<SocketClient>(loop, std::move(path), timeout);
}

bool TrustedPeer(uid_t peer, uid_t self) { return peer == self || peer == 0; }

}  // namespace hushmere::ctl
