#include "ctl/dbus_client.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <optional>

#include "wire/names.h"
#include "wire/json.h"
#include "bus/connection.h"
#include "bus/gerror.h"
#include "bus/gptr.h"

namespace hushmere::ctl {
namespace {

using bus::GUniquePtr;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Sorts a failed call: an error name of the daemon's own is a refusal; a bus
// that cannot find or start the daemon means it is unreachable.
Failure callFailure(const GError* error, const std::string& method) {
  std::string name = bus::RemoteErrorName(error);
  std::string text = bus::FromGError(error).Message();
  if (startsWith(name, wire::kErrorPrefix)) return Failure::Refused(name, text);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return Failure::Unreachable(std::string(kDaemonBusName) + " is not on the session bus");
  }
  if (startsWith(name, "org.freedesktop.DBus.Error.Spawn.") || startsWith(name, "org.freedesktop.systemd1.")) {
    return Failure::Unreachable(std::string(kDaemonBusName) + " could not be started on the session bus: " + text);
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || name == "org.freedesktop.DBus.Error.NoReply" ||
      name == "org.freedesktop.DBus.Error.Timeout") {
    return Failure::Broken(std::string(kDaemonBusName) + " did not answer " + method + " in time");
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    return Failure::Broken("the session bus connection closed during " + method);
  }
  return Failure::Broken(std::string(kDaemonBusName) + " failed " + method + ": " + text);
}

class DBusClient final : public Client {
 public:
  explicit DBusClient(std::chrono::milliseconds timeout) : timeout_(timeout), context_(g_main_context_new()) {
    // Signal subscriptions and name watches deliver to the context that is
    // thread-default when they are made, the connection's "closed" signal to
    // the one current when it is created: make them all ours.
    g_main_context_push_thread_default(context_.get());
  }
  ~DBusClient() override {
    // Closing first makes the GDBus worker let go of the connection.
    bus::CloseConnection(conn_);
    conn_.reset();
    // Drain what the connection left queued for us before dropping the context.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

  Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override {
    return call("CreateTimer", g_variant_new("(xbx)", static_cast<gint64>(fireInSeconds), waitForTrackFinish,
                                             static_cast<gint64>(maxWaitSeconds)),
                nullptr)
        .err;
  }

  Failure CancelTimer() override { return call("CancelTimer", nullptr, nullptr).err; }

  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    auto [reply, failure] = call("GetTimer", nullptr, G_VARIANT_TYPE("((bxxbx))"));
    if (failure) return {{}, failure};
    gboolean exists = FALSE, wait = FALSE;
    gint64 fireAt = 0, createdAt = 0, maxWait = 0;
    g_variant_get(reply.get(), "((bxxbx))", &exists, &fireAt, &createdAt, &wait, &maxWait);
    return {dto::DBusTimerConfig{exists != FALSE, fireAt, createdAt, wait != FALSE, maxWait}, {}};
  }

  Failure Watch(int stopFd, WatchSink& sink) override {
    if (Failure f = connect()) return f;
    GUniquePtr<GMainLoop> loop(g_main_loop_new(context_.get(), FALSE));
    WatchState state{&sink, loop.get(), context_.get(), std::nullopt, nullptr};

    guint subscription = g_dbus_connection_signal_subscribe(
        conn_.get(), kDaemonBusName, kDaemonInterface, nullptr, kDaemonObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
           gpointer data) {
          auto* s = static_cast<WatchState*>(data);
          if (s->end) return;
          wire::Json j = wire::Json::object();
          j["event"] = signal;
          std::string line = wire::EncodeJsonLine(j);
          line.pop_back();
          s->sink->OnEvent(Event{signal, line});
          s->Reschedule();
        },
        &state, nullptr);

    // Make sure the daemon runs (activating it if needed) before watching its
    // name, so an absent daemon is an error and not an immediate "vanished".
    // The bus handles our messages in order: once this call is answered, the
    // match rule of the subscription is in force.
    Failure started = call("HasTimer", nullptr, G_VARIANT_TYPE("(b)")).err;
    if (!started) {
      guint watch = g_bus_watch_name_on_connection(
          conn_.get(), kDaemonBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
          [](GDBusConnection* c, const gchar*, gpointer data) {
            auto* s = static_cast<WatchState*>(data);
            s->Finish(Failure::Broken(c && g_dbus_connection_is_closed(c)
                                          ? std::string("the session bus went away")
                                          : std::string(kDaemonBusName) + " left the session bus"));
          },
          &state, nullptr);
      GUniquePtr<GSource> stopSource(g_unix_fd_source_new(stopFd, G_IO_IN));
      g_source_set_callback(
          stopSource.get(),
          G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<WatchState*>(data)->Finish(Failure{});
            return G_SOURCE_REMOVE;
          }),
          &state, nullptr);
      g_source_attach(stopSource.get(), context_.get());
      GUniquePtr<GSource> hangupSource;
      if (sink.HangupFd() >= 0) {
        hangupSource.reset(g_unix_fd_source_new(sink.HangupFd(), static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP)));
        g_source_set_callback(
            hangupSource.get(),
            G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
              static_cast<WatchState*>(data)->Finish(Failure{});
              return G_SOURCE_REMOVE;
            }),
            &state, nullptr);
        g_source_attach(hangupSource.get(), context_.get());
      }
      // Signals that came with the answer wait in our context: the sink
      // gets them, in order, once the loop runs.
      sink.OnReady();
      state.Reschedule();
      if (!state.end) g_main_loop_run(loop.get());
      state.CancelWake();
      g_source_destroy(stopSource.get());
      if (hangupSource) g_source_destroy(hangupSource.get());
      g_bus_unwatch_name(watch);
    }
    g_dbus_connection_signal_unsubscribe(conn_.get(), subscription);
    if (started) return started;
    return state.end.value_or(Failure{});
  }

  void SetAutoStart(bool on) override { autoStart_ = on; }

 private:
  // The watch's loop and what ends it; the callbacks' shared data.
  struct WatchState {
    WatchSink* sink;
    GMainLoop* loop;
    GMainContext* context;
    std::optional<Failure> end;
    GSource* wake;  // the pending wake-up, or null

    void Finish(Failure f) {
      if (!end) end = std::move(f);
      g_main_loop_quit(loop);
    }
    void CancelWake() {
      if (!wake) return;
      g_source_destroy(wake);
      g_source_unref(wake);
      wake = nullptr;
    }
    // After any call into the sink: end the loop when it is done, and put
    // its next wake-up in place.
    void Reschedule() {
      if (sink->Done()) return Finish(Failure{});
      CancelWake();
      std::optional<std::chrono::milliseconds> next = sink->NextWake();
      if (!next) return;
      auto ms = static_cast<guint>(std::clamp<int64_t>(next->count(), 0, G_MAXUINT));
      wake = g_timeout_source_new(ms);
      g_source_set_callback(
          wake,
          +[](gpointer data) -> gboolean {
            auto* s = static_cast<WatchState*>(data);
            // This source ends here; Reschedule makes the next one.
            g_source_unref(s->wake);
            s->wake = nullptr;
            s->sink->OnWake();
            s->Reschedule();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(wake, context);
    }
  };

  Failure connect() {
    if (conn_) return {};
    auto [conn, err] = bus::ConnectSession();
    if (err) {
      return Failure::Unreachable(std::string("cannot reach ") + kDaemonBusName +
                                  ", no session bus: " + err.Message());
    }
    conn_ = conn;
    return {};
  }

  base::Result<GUniquePtr<GVariant>, Failure> call(const char* method, GVariant* args, const GVariantType* replyType) {
    if (args) g_variant_ref_sink(args);
    GUniquePtr<GVariant> owned(args);
    if (Failure f = connect()) return {nullptr, f};
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_.get(), kDaemonBusName, kDaemonObjectPath, kDaemonInterface,
                                                  method, owned.get(), replyType,
                                                  autoStart_ ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(timeout_.count()), nullptr, &raw);
    GUniquePtr<GError> error(raw);
    if (!reply) return {nullptr, callFailure(error.get(), method)};
    return {GUniquePtr<GVariant>(reply), {}};
  }

  std::chrono::milliseconds timeout_;
  bool autoStart_ = true;
  GUniquePtr<GMainContext> context_;
  bus::Connection conn_;
};

}  // namespace

std::unique_ptr<Client> NewDBusClient(std::chrono::milliseconds timeout) {
  return std::make_unique<DBusClient>(timeout);
}

}  // namespace hushmere::ctl
