#include "ctl/dbus_client.h"

#include <optional>
#include <utility>
#include <vector>

#include "bus/call.h"
#include "bus/connection.h"
#include "bus/gptr.h"
#include "bus/signal.h"
#include "ctl/drive.h"
#include "ctl/watch_run.h"
#include "wire/json.h"
#include "wire/names.h"

namespace hushmere::ctl {
namespace {

constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The event line the socket would send for a signal of the daemon's.
std::string eventLine(const std::string& member) {
  std::string line = wire::EncodeJsonLine(wire::ToJson(wire::SocketEvent{member}));
  line.pop_back();
  return line;
}

class DBusClient final : public Client {
 public:
  DBusClient(base::Loop& loop, std::chrono::milliseconds timeout) : loop_(loop), timeout_(timeout) {}

  Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override {
    return call("CreateTimer",
                g_variant_new("(xbx)", static_cast<gint64>(fireInSeconds), waitForTrackFinish,
                              static_cast<gint64>(maxWaitSeconds)),
                nullptr)
        .err;
  }

  Failure CancelTimer() override { return call("CancelTimer", nullptr, nullptr).err; }

  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    auto [reply, failure] = call("GetTimer", nullptr, "((bxxbx))");
    if (failure) return {{}, failure};
    gboolean exists = FALSE, wait = FALSE;
    gint64 fireAt = 0, createdAt = 0, maxWait = 0;
    g_variant_get(reply.body.get(), "((bxxbx))", &exists, &fireAt, &createdAt, &wait, &maxWait);
    return {dto::DBusTimerConfig{exists != FALSE, fireAt, createdAt, wait != FALSE, maxWait}, {}};
  }

  Failure Watch(int stopFd, WatchSink& sink) override {
    if (Failure f = connect()) return f;
    WatchRun run(loop_, stopFd, sink);
    // The daemon's unique name once it has answered; until then its signals
    // are held back, to follow the moment the watch is ready.
    std::optional<std::string> daemon;
    std::vector<Event> early;
    bus::Subscription events =
        bus::Subscribe(conn_, bus::SignalRule{kDaemonBusName, kDaemonObjectPath, kDaemonInterface, "", ""},
                       [&](const bus::Signal& signal) {
                         Event event{signal.member, eventLine(signal.member)};
                         if (daemon) {
                           run.Deliver(std::move(event));
                         } else {
                           early.push_back(std::move(event));
                         }
                       });
    // The daemon leaving: its name passes from the one that answered to
    // nobody (or to another daemon, which has not seen our watch).
    bus::Subscription owner = bus::Subscribe(
        conn_, bus::SignalRule{kBusDriver, kBusDriverPath, kBusDriver, "NameOwnerChanged", kDaemonBusName},
        [&](const bus::Signal& signal) {
          const char* name = nullptr;
          const char* oldOwner = nullptr;
          const char* newOwner = nullptr;
          if (!daemon || !g_variant_is_of_type(signal.body.get(), G_VARIANT_TYPE("(sss)"))) return;
          g_variant_get(signal.body.get(), "(&s&s&s)", &name, &oldOwner, &newOwner);
          if (*daemon != newOwner) run.End(Failure::Broken(std::string(kDaemonBusName) + " left the session bus"));
        });
    if (!events || !owner) {
      return Failure::Broken(std::string("cannot follow the signals of ") + kDaemonBusName + " on the session bus");
    }
    conn_->OnLost([&run](const base::Error&) { run.End(Failure::Broken("the session bus went away")); });

    // Make sure the daemon runs (activating it if needed) before following
    // it, so an absent daemon is an error and not an immediate "left". The
    // bus handles our messages in order: once this call is answered, the
    // match rules sent before it are in force.
    auto [reply, failure] = call("HasTimer", nullptr, "(b)");
    Failure result;
    if (failure) {
      result = failure;
    } else {
      daemon = reply.sender;
      run.Ready();
      for (Event& e : early) run.Deliver(std::move(e));
      result = run.Run();
    }
    conn_->OnLost(nullptr);
    return result;
  }

  void SetAutoStart(bool on) override { autoStart_ = on; }

 private:
  Failure connect() {
    if (conn_ && conn_->Connected()) return {};
    conn_.reset();
    auto [conn, err] = bus::Connection::OpenSession(loop_);
    if (err) {
      return Failure::Unreachable(std::string("cannot reach ") + kDaemonBusName + ", no session bus: " + err.Message());
    }
    conn_ = conn;
    return {};
  }

  // Sorts a failed call: an error name of the daemon's own is a refusal; a
  // bus that cannot find or start the daemon means it is unreachable.
  Failure callFailure(const bus::Reply& reply, const std::string& method) const {
    const std::string& name = reply.errorName;
    const std::string text = reply.err.Message();
    if (startsWith(name, wire::kErrorPrefix)) return Failure::Refused(name, text == name ? "" : text);
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return Failure::Unreachable(std::string(kDaemonBusName) + " is not on the session bus");
    }
    if (startsWith(name, "org.freedesktop.DBus.Error.Spawn.") || startsWith(name, "org.freedesktop.systemd1.")) {
      return Failure::Unreachable(std::string(kDaemonBusName) + " could not be started on the session bus: " + text);
    }
    // sd-bus ends the calls of a connection it lost with NoReply too.
    if (!conn_->Connected()) return Failure::Broken("the session bus connection closed during " + method);
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout") {
      return timedOut(method);
    }
    return Failure::Broken(std::string(kDaemonBusName) + " failed " + method + ": " + text);
  }

  Failure timedOut(const std::string& method) const {
    return Failure::Broken(std::string(kDaemonBusName) + " did not answer " + method + " in time");
  }

  // Calls method with args (a floating tuple, or null) and waits for the
  // reply, running the loop, for the time limit at most. The reply must be
  // of replyType unless that is null.
  base::Result<bus::Reply, Failure> call(const char* method, GVariant* args, const char* replyType) {
    if (Failure f = connect()) {
      bus::AdoptVariant(args);  // dropped unsent
      return {{}, f};
    }
    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    std::optional<bus::Reply> reply;
    bus::PendingCall pending = bus::RemoteObject{conn_, kDaemonBusName, kDaemonObjectPath}.Call(
        kDaemonInterface, method, args, timeout_, [&reply](bus::Reply r) { reply = std::move(r); },
        bus::CallOptions{autoStart_});
    // sd-bus ends the call at the same limit; this bounds the wait should
    // it not.
    auto answered = [&] { return reply.has_value(); };
    if (!RunUntil(loop_, answered, deadline)) return {{}, timedOut(method)};
    if (reply->err) return {{}, callFailure(*reply, method)};
    if (replyType && !g_variant_is_of_type(reply->body.get(), G_VARIANT_TYPE(replyType))) {
      return {{},
              Failure::Broken(std::string(kDaemonBusName) + " failed " + method + ": Method '" + method +
                              "' returned type '" + g_variant_get_type_string(reply->body.get()) + "', but expected '" +
                              replyType + "'")};
    }
    return {std::move(*reply), {}};
  }

  base::Loop& loop_;
  std::chrono::milliseconds timeout_;
  bool autoStart_ = true;
  bus::ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<Client> NewDBusClient(base::Loop& loop, std::chrono::milliseconds timeout) {
  return std::make_unique<DBusClient>(loop, timeout);
}

}  // namespace hushmere::ctl
