#include "winddown/winddown.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/call.h"
#include "bus/gptr.h"
#include "dto/player_state.h"
#include "timer/oneshot.h"

namespace hushmere::winddown {
namespace {

using base::Duration;
using base::TimePoint;

constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kActionExtend = "extend";
constexpr const char* kActionCancel = "cancel";

// Volumes closer than this count as the same: players round what they are
// given, and their PropertiesChanged echo of our own write must not look
// like the user turning the volume up.
constexpr double kVolumeSlack = 0.01;

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// "1 minute", "90 seconds", "2 minutes": how a warning names its lead.
std::string spokenDuration(Duration d) {
  int64_t s = std::max<int64_t>(wholeSeconds(d + std::chrono::milliseconds(500)), 1);
  if (s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// One D-Bus signal subscription, dropped with its owner. The handler gets
// the sender's unique name.
class Subscription {
 public:
  using Handler = std::function<void(const char* sender, GVariant* parameters)>;

  Subscription(const bus::Connection& connection, const char* sender, const char* iface, const char* member,
               const char* path, const char* arg0, Handler handler)
      : connection_(connection) {
    id_ = g_dbus_connection_signal_subscribe(connection.get(), sender, iface, member, path, arg0,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &Subscription::trampoline,
                                             new Handler(std::move(handler)), &Subscription::destroy);
  }
  ~Subscription() {
    if (id_) g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  static void trampoline(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    (*static_cast<Handler*>(data))(sender, parameters);
  }
  static void destroy(gpointer data) { delete static_cast<Handler*>(data); }

  bus::Connection connection_;
  guint id_ = 0;
};

// The changed properties of a PropertiesChanged signal of the player
// interface, looked up by name; null when absent.
bus::GUniquePtr<GVariant> changedProperty(GVariant* parameters, const char* name, const GVariantType* type) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return nullptr;
  bus::GUniquePtr<GVariant> changed(g_variant_get_child_value(parameters, 1));
  return bus::GUniquePtr<GVariant>(g_variant_lookup_value(changed.get(), name, type));
}

// The value inside a Properties.Get reply "(v)", when it has the given type.
bus::GUniquePtr<GVariant> propertyValue(const bus::Reply& reply, const GVariantType* type) {
  if (reply.err || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(v)"))) return nullptr;
  bus::GUniquePtr<GVariant> boxed(g_variant_get_child_value(reply.body.get(), 0));
  bus::GUniquePtr<GVariant> value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), type)) return nullptr;
  return value;
}

// What one player reported when asked for its status and, for a fade, its
// volume.
struct playerReading {
  std::string busName;
  // Its unique name: signals are matched on it, since GDBus cannot tell the
  // senders of several well-known names apart by itself.
  std::string owner;
  std::string status;
  std::optional<double> volume;
};

class windDown final : public WindDown, public std::enable_shared_from_this<windDown> {
 public:
  windDown(bus::Connection connection, std::shared_ptr<timer::Timer> engine, std::shared_ptr<base::Logger> logger,
           Config config, Options options)
      : connection_(std::move(connection)),
        engine_(std::move(engine)),
        logger_(std::move(logger)),
        config_(config),
        options_(std::move(options)) {}

  void Start() {
    std::weak_ptr<windDown> self = weak_from_this();
    callbacks_ = std::make_shared<timer::Callbacks>();
    callbacks_->OnConfigured = [self] {
      if (auto me = self.lock()) me->onConfigured();
    };
    callbacks_->OnTrackEndScheduled = [self](TimePoint pauseAt) {
      if (auto me = self.lock()) me->onTrackEndScheduled(pauseAt);
    };
    callbacks_->OnFired = [self] {
      if (auto me = self.lock()) me->onFired();
    };
    callbacks_->OnTimerRemoved = [self] {
      if (auto me = self.lock()) me->onTimerRemoved();
    };
    engine_->AddCallbacks(callbacks_);
  }

  void Close(std::function<void()> done) override {
    if (closed_) {
      if (!closing_->finished) {
        closing_->dones.push_back(std::move(done));
      } else {
        closeBound_ = timer::StartOneShot(Duration::zero(), std::move(done));
      }
      return;
    }
    closed_ = true;
    closing_ = std::make_shared<closing>();
    closing_->dones.push_back(std::move(done));
    Duration bound = Duration::zero();  // every feature off: nothing was started, nothing to wait for
    if (callbacks_) {
      engine_->RemoveCallbacks(callbacks_);
      restoreAllNow();
      warnShot_.reset();
      closeNotification();
      notifySubscriptions_.clear();
      stopWatching();
      // The restores and the close are only queued, and closing the
      // connection drops what GDBus has not written yet: the wait ends no
      // sooner than the queue is on the bus (or the bound passed).
      closing_->pending++;
      g_dbus_connection_flush(connection_.get(), nullptr, &windDown::flushed, new std::shared_ptr<closing>(closing_));
      bound = options_.closeWait;
    }
    std::shared_ptr<closing> waiting = closing_;
    closeBound_ = timer::StartOneShot(bound, [waiting] { waiting->finish(); });
  }

 private:
  // The wait of Close: the restores and the flush still out, and whom to
  // tell once they are in or the bound passed.
  struct closing {
    size_t pending = 0;
    bool finished = false;
    std::vector<std::function<void()>> dones;

    void settle() {
      if (pending > 0 && --pending == 0) finish();
    }
    void finish() {
      if (finished) return;
      finished = true;
      std::vector<std::function<void()>> waiting = std::move(dones);
      dones.clear();
      for (auto& done : waiting) {
        if (done) done();
      }
    }
  };

  static void flushed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<closing>> waiting(static_cast<std::shared_ptr<closing>*>(data));
    // A failed flush (the bus is gone) has nothing left to wait for either.
    (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
    try {
      (*waiting)->settle();
    } catch (const std::exception& e) {
      g_warning("wind-down close failed: %s", e.what());
    }
  }

  // --- the engine's hooks ---

  void onConfigured() {
    // A plain read of the engine's stored record; it changes nothing.
    std::shared_ptr<const dto::TimerConfig> config = engine_->GetTimer();
    if (!config) return;
    armed_ = *config;
    if (!selfCreating_) stopWatching();  // a client's timer ends the wait for a resumed play
    if (config_.fade > Duration::zero() && !config->WaitForTrackFinish) scheduleFade(config->FireAt);
    if (config_.warn > Duration::zero()) scheduleWarning(*config);
  }

  void onTrackEndScheduled(TimePoint pauseAt) {
    if (config_.fade > Duration::zero()) scheduleFade(pauseAt);
  }

  void onFired() {
    endFade();
    warnShot_.reset();
    closeNotification();
    if (config_.rearm > Duration::zero() && armed_) startWatching(*armed_);
  }

  void onTimerRemoved() {
    endFade();
    warnShot_.reset();
    closeNotification();
  }

  // --- fade ---

  struct fader {
    double original = 0;
    double lastSet = 0;                 // what the player last confirmed from us
    std::optional<double> inflight;     // the write on its way, at most one
    std::optional<double> next;         // the write to send once inflight ends
    // Every value sent during this fade: a player may echo an earlier write
    // after a later one was answered, which is not the user turning it up.
    std::vector<double> sent;
    bool restoring = false;             // next (or inflight) puts back original
    std::unique_ptr<Subscription> watch;
  };

  void scheduleFade(TimePoint pauseAt) {
    endFade();
    pauseAt_ = pauseAt;
    Duration delay = base::SaturatingSub(pauseAt - options_.now(), config_.fade);
    std::weak_ptr<windDown> self = weak_from_this();
    fadeStartShot_ = timer::StartOneShot(delay, [self] {
      if (auto me = self.lock()) me->startFade();
    });
  }

  void startFade() {
    uint64_t gen = ++fadeGen_;
    fadeStart_ = options_.now();
    std::weak_ptr<windDown> self = weak_from_this();
    readPlayers(true, [self, gen](std::vector<playerReading> players) {
      auto me = self.lock();
      if (!me || gen != me->fadeGen_) return;
      me->beginFade(std::move(players));
    });
  }

  void beginFade(std::vector<playerReading> players) {
    for (playerReading& p : players) {
      if (p.status != dto::PlaybackStatus::kPlaying || !p.volume) continue;  // no volume: just paused
      fader& f = faders_[p.busName];
      f.original = *p.volume;
      f.lastSet = *p.volume;
      std::weak_ptr<windDown> self = weak_from_this();
      std::string name = p.busName;
      f.watch = std::make_unique<Subscription>(connection_, p.owner.c_str(), kPropertiesInterface, "PropertiesChanged",
                                               kPlayerPath, kPlayerInterface,
                                               [self, name](const char*, GVariant* parameters) {
                                                 if (auto me = self.lock()) me->onFadedPlayerChanged(name, parameters);
                                               });
    }
    if (faders_.empty()) return;
    logger_->Info("Fading out playback before the pause",
                  {{"fade_seconds", wholeSeconds(pauseAt_ - fadeStart_ + std::chrono::milliseconds(500))},
                   {"players", static_cast<int64_t>(faders_.size())}});
    step();
  }

  void step() {
    const TimePoint now = options_.now();
    const Duration total = pauseAt_ - fadeStart_;
    const Duration left = pauseAt_ - now;
    double fraction = 0;
    if (total > Duration::zero() && left > Duration::zero()) {
      fraction = std::clamp(static_cast<double>(left.count()) / static_cast<double>(total.count()), 0.0, 1.0);
    }
    for (auto& [name, f] : faders_) {
      if (!f.restoring) writeVolume(name, f.original * fraction);
    }
    if (left <= Duration::zero()) return;  // the last step wrote 0; the pause comes next
    std::weak_ptr<windDown> self = weak_from_this();
    stepShot_ = timer::StartOneShot(std::min(options_.fadeStep, left), [self] {
      if (auto me = self.lock()) me->step();
    });
  }

  // Sends one Volume write, or keeps it for when the one in flight ends.
  void writeVolume(const std::string& name, double volume) {
    auto it = faders_.find(name);
    if (it == faders_.end()) return;
    fader& f = it->second;
    if (f.inflight) {
      f.next = volume;
      return;
    }
    if (!f.restoring && std::fabs(volume - f.lastSet) < 1e-4) return;
    f.inflight = volume;
    f.sent.push_back(volume);
    std::weak_ptr<windDown> self = weak_from_this();
    sendVolume(name, volume, [self, name, volume](const base::Error& err) {
      if (auto me = self.lock()) me->volumeWritten(name, volume, err);
    });
  }

  void sendVolume(const std::string& name, double volume, std::function<void(const base::Error&)> done) {
    GVariant* args = g_variant_new("(ssv)", kPlayerInterface, "Volume", g_variant_new_double(volume));
    bus::RemoteObject{connection_, name, kPlayerPath}.Call(
        kPropertiesInterface, "Set", args, options_.callTimeout,
        [done = std::move(done)](bus::Reply reply) { done(reply.err); });
  }

  void volumeWritten(const std::string& name, double volume, const base::Error& err) {
    auto it = faders_.find(name);
    if (it == faders_.end()) return;
    fader& f = it->second;
    f.inflight.reset();
    if (f.restoring && !f.next) {
      faders_.erase(it);  // the original volume is back (or could not be set): done
      return;
    }
    if (err && !f.restoring) {
      // A player that refuses the volume is simply paused as usual.
      f.restoring = true;
      f.next = f.original;
    } else if (!err) {
      f.lastSet = volume;
    }
    if (f.next) {
      double v = *f.next;
      f.next.reset();
      writeVolume(name, v);
    }
  }

  void onFadedPlayerChanged(const std::string& name, GVariant* parameters) {
    auto it = faders_.find(name);
    if (it == faders_.end() || it->second.restoring) return;
    fader& f = it->second;
    if (auto status = changedProperty(parameters, "PlaybackStatus", G_VARIANT_TYPE_STRING)) {
      if (std::string_view(g_variant_get_string(status.get(), nullptr)) != dto::PlaybackStatus::kPlaying) {
        restore(name);  // stopped or paused during the fade: its level back at once
        return;
      }
    }
    if (auto volume = changedProperty(parameters, "Volume", G_VARIANT_TYPE_DOUBLE)) {
      double v = g_variant_get_double(volume.get());
      auto near = [v](double w) { return std::fabs(v - w) <= kVolumeSlack; };
      if (near(f.lastSet) || (f.next && near(*f.next)) || std::any_of(f.sent.begin(), f.sent.end(), near)) return;
      // Someone else set it: the user wants this level, and keeps it.
      faders_.erase(it);
    }
  }

  void restore(const std::string& name) {
    auto it = faders_.find(name);
    if (it == faders_.end() || it->second.restoring) return;
    it->second.restoring = true;
    it->second.watch.reset();
    writeVolume(name, it->second.original);
  }

  // Stops a scheduled or running fade and puts every faded player's volume
  // back. Late answers of the fade's reads find a newer generation.
  void endFade() {
    fadeStartShot_.reset();
    stepShot_.reset();
    ++fadeGen_;
    std::vector<std::string> names;
    for (const auto& [name, f] : faders_) names.push_back(name);
    for (const std::string& name : names) restore(name);
  }

  // At shutdown: every faded player's original volume goes out now, each
  // counted in Close's wait. Not behind a write still unanswered, as restore
  // does: a player slow to answer would keep its lowered level once we are
  // gone. The faders go with it, so a late answer of an earlier write finds
  // none and writes nothing more.
  void restoreAllNow() {
    fadeStartShot_.reset();
    stepShot_.reset();
    ++fadeGen_;
    std::shared_ptr<closing> waiting = closing_;
    for (const auto& [name, f] : faders_) {
      waiting->pending++;
      sendVolume(name, f.original, [waiting](const base::Error&) { waiting->settle(); });
    }
    faders_.clear();
  }

  // --- warning ---

  void scheduleWarning(const dto::TimerConfig& config) {
    warnShot_.reset();
    Duration lead = config.FireAt - options_.now();
    if (lead < config_.warn) return;  // armed too close to its due instant to warn
    std::weak_ptr<windDown> self = weak_from_this();
    bool trackEnd = config.WaitForTrackFinish;
    warnShot_ = timer::StartOneShot(lead - config_.warn, [self, trackEnd] {
      if (auto me = self.lock()) me->showWarning(trackEnd);
    });
  }

  // The signals are taken from any sender, and checked here against the
  // server that showed our notification (ours): a GLib that trusted a
  // well-known sender name would pass on what anyone sends us, and a new
  // server under the name numbers its notifications afresh.
  void subscribeActions() {
    if (!notifySubscriptions_.empty()) return;
    std::weak_ptr<windDown> self = weak_from_this();
    auto onInvoked = [self](const char* sender, GVariant* parameters) {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      auto me = self.lock();
      if (me && me->ourNotification(sender, id)) me->onAction(action);
    };
    auto onClosed = [self](const char* sender, GVariant* parameters) {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      auto me = self.lock();
      if (me && me->ourNotification(sender, id)) me->forgetNotification();
    };
    notifySubscriptions_.push_back(std::make_unique<Subscription>(connection_, nullptr, kNotifyName, "ActionInvoked",
                                                                  kNotifyPath, nullptr, onInvoked));
    notifySubscriptions_.push_back(std::make_unique<Subscription>(
        connection_, nullptr, kNotifyName, "NotificationClosed", kNotifyPath, nullptr, onClosed));
  }

  // True when the signal comes from the server that showed the notification
  // on screen and names its id.
  bool ourNotification(const char* sender, guint32 id) const {
    return notificationID_ != 0 && id == notificationID_ && sender != nullptr && !notificationOwner_.empty() &&
           notificationOwner_ == sender;
  }

  void forgetNotification() {
    notificationID_ = 0;
    notificationOwner_.clear();
  }

  void showWarning(bool trackEnd) {
    subscribeActions();
    const std::string lead = spokenDuration(config_.warn);
    std::string summary = "Pausing playback in " + lead;
    std::string body = trackEnd ? "The sleep timer ends in " + lead + "; playback pauses when the current track ends."
                                : "The sleep timer pauses every playing player in " + lead + ".";
    if (trackEnd) summary = "Pausing playback at the end of the track";
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const char* a : {kActionExtend, "+15 min", kActionCancel, "Cancel"}) g_variant_builder_add(&actions, "s", a);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto expireMs = static_cast<gint32>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(config_.warn).count(), G_MAXINT32));
    GVariant* args = g_variant_new("(susssasa{sv}i)", "hushmere", 0U, "", summary.c_str(), body.c_str(), &actions,
                                   &hints, expireMs);
    uint64_t armedAt = armedGen_;
    std::weak_ptr<windDown> self = weak_from_this();
    bus::RemoteObject{connection_, kNotifyName, kNotifyPath}.Call(
        kNotifyName, "Notify", args, options_.callTimeout, [self, armedAt](bus::Reply reply) {
          auto me = self.lock();
          if (!me) return;
          if (reply.err) {
            // One attempt per timer: no server, or one that did not answer.
            me->logger_->Warn("Failed to show warning notification", {{"error", reply.err}});
            return;
          }
          auto [id, err] = notificationID(reply);
          if (err) {
            // Nothing on screen that we could name: neither its actions nor
            // its close could ever work.
            me->logger_->Warn("Failed to show warning notification", {{"error", err}});
            return;
          }
          me->notificationID_ = id;
          me->notificationOwner_ = reply.sender;
          // The timer went away while the server was answering.
          if (me->closed_ || armedAt != me->armedGen_) me->closeNotification();
        });
  }

  // The id a Notify answer gives: a reply (u) with an id other than 0.
  static base::Result<guint32> notificationID(const bus::Reply& reply) {
    if (!reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(u)"))) {
      std::string signature = reply.body ? g_variant_get_type_string(reply.body.get()) : "";
      return {0, base::Error::Wrap("failed to decode notification id",
                                   base::Error::New("reply has signature " + signature + ", expected (u)"))};
    }
    guint32 id = 0;
    g_variant_get(reply.body.get(), "(u)", &id);
    if (id == 0) return {0, base::Error::New("the notification server answered with id 0")};
    return {id, {}};
  }

  void closeNotification() {
    ++armedGen_;
    if (notificationID_ == 0) return;
    guint32 id = notificationID_;
    // To the server that showed it: a new owner of the name never gave us
    // this id and may have one of its own under it.
    std::string owner = notificationOwner_.empty() ? kNotifyName : notificationOwner_;
    forgetNotification();
    bus::RemoteObject{connection_, owner, kNotifyPath}.Call(kNotifyName, "CloseNotification", g_variant_new("(u)", id),
                                                            options_.callTimeout, [](bus::Reply) {});
  }

  void onAction(const std::string& action) {
    std::weak_ptr<windDown> self = weak_from_this();
    if (action == kActionExtend) {
      engine_->Submit([self] {
        if (auto me = self.lock()) me->extendFromNotification();
      });
    } else if (action == kActionCancel) {
      engine_->Submit([self] {
        if (auto me = self.lock()) me->cancelFromNotification();
      });
    }
  }

  void extendFromNotification() {
    std::shared_ptr<const dto::TimerConfig> current = engine_->GetTimer();
    if (!current) return;  // it fired or went away meanwhile
    const TimePoint now = options_.now();
    dto::TimerConfig next = *current;
    next.CreatedAt = now;
    next.FireAt = std::max(current->FireAt, now) + options_.extendBy;
    if (base::Error err = engine_->CancelTimer()) {
      logger_->Warn("Failed to cancel timer from notification", {{"error", err}});
      return;
    }
    if (base::Error err = engine_->CreateTimer(next)) {
      logger_->Warn("Failed to create timer from notification", {{"error", err}});
      return;
    }
    logger_->Info("Timer created from notification", {{"fire_at", next.FireAt},
                                                      {"wait_for_track_finish", next.WaitForTrackFinish},
                                                      {"max_wait_seconds", maxWaitSeconds(next)}});
  }

  void cancelFromNotification() {
    if (base::Error err = engine_->CancelTimer()) {
      logger_->Warn("Failed to cancel timer from notification", {{"error", err}});
      return;
    }
    logger_->Info("Timer cancelled from notification");
  }

  // --- re-arm ---

  void startWatching(const dto::TimerConfig& fired) {
    stopWatching();
    uint64_t gen = ++watchGen_;
    std::weak_ptr<windDown> self = weak_from_this();
    watchEndShot_ = timer::StartOneShot(config_.rearm, [self] {
      if (auto me = self.lock()) me->stopWatching();
    });
    readPlayers(false, [self, gen, fired](const std::vector<playerReading>& players) {
      auto me = self.lock();
      if (!me || gen != me->watchGen_) return;
      for (const playerReading& p : players) {
        // The players the firing just paused report "Paused" by now.
        if (p.status != dto::PlaybackStatus::kPaused) continue;
        std::string name = p.busName;
        me->watches_.push_back(std::make_unique<Subscription>(
            me->connection_, p.owner.c_str(), kPropertiesInterface, "PropertiesChanged", kPlayerPath, kPlayerInterface,
            [self, gen, name, fired](const char*, GVariant* parameters) {
              auto status = changedProperty(parameters, "PlaybackStatus", G_VARIANT_TYPE_STRING);
              if (!status) return;
              if (std::string_view(g_variant_get_string(status.get(), nullptr)) != dto::PlaybackStatus::kPlaying) {
                return;
              }
              auto me2 = self.lock();
              if (me2 && gen == me2->watchGen_) me2->rearm(name, fired);
            }));
      }
    });
  }

  void stopWatching() {
    ++watchGen_;
    watchEndShot_.reset();
    watches_.clear();
  }

  void rearm(const std::string& busName, const dto::TimerConfig& fired) {
    stopWatching();  // once per firing
    std::weak_ptr<windDown> self = weak_from_this();
    engine_->Submit([self, busName, fired] {
      auto me = self.lock();
      if (!me || me->closed_) return;
      const TimePoint now = me->options_.now();
      dto::TimerConfig next = fired;
      next.CreatedAt = now;
      next.FireAt = now + (fired.FireAt - fired.CreatedAt);
      me->selfCreating_ = true;
      base::Error err = me->engine_->CreateTimer(next);
      me->selfCreating_ = false;
      if (err) {
        me->logger_->Warn("Failed to re-arm timer", {{"busName", busName}, {"error", err}});
        return;
      }
      me->logger_->Info("Timer re-armed because playback resumed",
                        {{"busName", busName},
                         {"fire_at", next.FireAt},
                         {"wait_for_track_finish", next.WaitForTrackFinish},
                         {"max_wait_seconds", maxWaitSeconds(next)}});
    });
  }

  // --- reading the players ---

  // Lists the MPRIS players and reads each one's status (and volume), all at
  // once; done gets every player that answered its status, in listing order.
  void readPlayers(bool withVolume, std::function<void(std::vector<playerReading>)> done) {
    struct round {
      std::vector<playerReading> players;
      size_t pending = 0;
      std::function<void(std::vector<playerReading>)> done;
      void finish() {
        if (--pending > 0) return;
        std::vector<playerReading> answered;
        for (auto& p : players) {
          if (!p.status.empty() && !p.owner.empty()) answered.push_back(std::move(p));
        }
        done(std::move(answered));
      }
    };
    auto r = std::make_shared<round>();
    r->done = std::move(done);
    bus::Connection connection = connection_;
    auto timeout = options_.callTimeout;
    bus::RemoteObject{connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus"}.Call(
        "org.freedesktop.DBus", "ListNames", nullptr, timeout,
        [r, connection, timeout, withVolume](bus::Reply reply) {
          if (reply.err || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(as)"))) {
            return r->done({});
          }
          bus::GUniquePtr<GVariant> names(g_variant_get_child_value(reply.body.get(), 0));
          for (size_t i = 0, n = g_variant_n_children(names.get()); i < n; i++) {
            bus::GUniquePtr<GVariant> name(g_variant_get_child_value(names.get(), i));
            std::string_view text = g_variant_get_string(name.get(), nullptr);
            if (text.substr(0, kMprisPrefix.size()) == kMprisPrefix) r->players.push_back({std::string(text), "", "", {}});
          }
          // One extra count, released below, so no read completes the round
          // before every read has been sent.
          r->pending = 1;
          for (size_t i = 0; i < r->players.size(); i++) {
            bus::RemoteObject player{connection, r->players[i].busName, kPlayerPath};
            r->pending++;
            player.Call(kPropertiesInterface, "Get", g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"),
                        timeout, [r, i](bus::Reply status) {
                          if (auto v = propertyValue(status, G_VARIANT_TYPE_STRING)) {
                            r->players[i].status = g_variant_get_string(v.get(), nullptr);
                          }
                          r->finish();
                        });
            r->pending++;
            bus::RemoteObject{connection, "org.freedesktop.DBus", "/org/freedesktop/DBus"}.Call(
                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", r->players[i].busName.c_str()), timeout,
                [r, i](bus::Reply owner) {
                  if (!owner.err && owner.body && g_variant_is_of_type(owner.body.get(), G_VARIANT_TYPE("(s)"))) {
                    const gchar* unique = nullptr;
                    g_variant_get(owner.body.get(), "(&s)", &unique);
                    r->players[i].owner = unique;
                  }
                  r->finish();
                });
            if (!withVolume) continue;
            r->pending++;
            player.Call(kPropertiesInterface, "Get", g_variant_new("(ss)", kPlayerInterface, "Volume"), timeout,
                        [r, i](bus::Reply volume) {
                          if (auto v = propertyValue(volume, G_VARIANT_TYPE_DOUBLE)) {
                            r->players[i].volume = g_variant_get_double(v.get());
                          }
                          r->finish();
                        });
          }
          r->finish();
        });
  }

  static int64_t maxWaitSeconds(const dto::TimerConfig& config) {
    return config.MaxWaitTime ? wholeSeconds(*config.MaxWaitTime) : 0;
  }

  const bus::Connection connection_;
  const std::shared_ptr<timer::Timer> engine_;
  const std::shared_ptr<base::Logger> logger_;
  const Config config_;
  const Options options_;
  std::shared_ptr<timer::Callbacks> callbacks_;
  bool closed_ = false;
  std::shared_ptr<closing> closing_;            // Close's wait, from the first Close on
  std::shared_ptr<timer::OneShot> closeBound_;  // ends that wait at the latest
  std::optional<dto::TimerConfig> armed_;  // the last timer armed, for the re-arm's length

  // The fade: one scheduled start, one step source, the players being faded.
  std::shared_ptr<timer::OneShot> fadeStartShot_;
  std::shared_ptr<timer::OneShot> stepShot_;
  uint64_t fadeGen_ = 0;  // bumped when a fade ends, so its late answers are dropped
  TimePoint fadeStart_;
  TimePoint pauseAt_;
  std::map<std::string, fader> faders_;

  // The warning: the scheduled notification and the one on screen.
  std::shared_ptr<timer::OneShot> warnShot_;
  guint32 notificationID_ = 0;  // 0: none shown
  std::string notificationOwner_;  // the unique name of the server that showed it
  uint64_t armedGen_ = 0;       // bumped when the warned-of timer goes away
  std::vector<std::unique_ptr<Subscription>> notifySubscriptions_;

  // The re-arm: the players watched after a firing, and the window's end.
  std::shared_ptr<timer::OneShot> watchEndShot_;
  uint64_t watchGen_ = 0;
  std::vector<std::unique_ptr<Subscription>> watches_;
  bool selfCreating_ = false;  // OnConfigured of our own re-arm must not end the watch
};

}  // namespace

std::shared_ptr<WindDown> New(bus::Connection connection, std::shared_ptr<timer::Timer> engine,
                              std::shared_ptr<base::Logger> logger, Config config, Options options) {
  auto w = std::make_shared<windDown>(std::move(connection), std::move(engine), std::move(logger), config,
                                      std::move(options));
  if (config.Enabled()) w->Start();
  return w;
}

}  // namespace hushmere::winddown
