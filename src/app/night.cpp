/*
 * Arms a timer when a player starts inside the night window. While the window is on and Close has
 * not run, every sender's PropertiesChanged on the player path reaches onSignal, which drops
 * senders that stop and, for a new Playing sender, asks the bus daemon for its names and for each
 * MPRIS name's owner. verified keeps only a sender's latest check, and only the first confirmed
 * player calls started, which submits CreateTimer through ops_ unless a timer exists.
 */
#include "app/night.h"

#include <glib.h>

#include <ctime>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace hushmere::app {
namespace {

constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The PlaybackStatus among the changed properties; empty when it is not.
std::string changedStatus(const bus::Signal& signal) {
  // A body of any other type, or one without a string PlaybackStatus, gives empty, and onSignal
  // ignores the signal.
  if (!g_variant_is_of_type(signal.body.get(), G_VARIANT_TYPE("(sa{sv}as)"))) return "";
  bus::Variant changed(g_variant_get_child_value(signal.body.get(), 1));
  bus::Variant status(g_variant_lookup_value(changed.get(), "PlaybackStatus", G_VARIANT_TYPE_STRING));
  return status ? g_variant_get_string(status.get(), nullptr) : "";
}

// Whether sender owns one of the MPRIS names: the names are listed, and the
// owner of each of the players' names asked. done gets false on any failure.
struct ownerCheck {
  std::string sender;
  size_t pending = 0;
  bool found = false;
  std::function<void(bool)> done;

  void settle() {
    // done runs once, when the last expected reply settles. Example: two MPRIS names make pending
    // 1+2=3, the settle after the loop takes it to 2, and the two owner replies take it to 1 and
    // then 0.
    if (pending > 0 && --pending == 0 && done) done(found);
  }
};

}  // namespace

int LocalMinuteOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 60 + local.tm_min;
}

std::shared_ptr<Night> Night::New(bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger,
                                  std::shared_ptr<timer::Timer> engine, std::shared_ptr<Outbox> outbox,
                                  base::Clock now, const settings::Store& store, NightOptions options) {
  auto night = std::make_shared<Night>(token{}, std::move(connection), std::move(logger), std::move(engine),
                                       std::move(outbox), std::move(now), store, std::move(options));
  // Subscribing needs weak_from_this, which is empty until make_shared has returned, so it cannot
  // run in the constructor.
  night->SettingsChanged();
  return night;
}

Night::Night(token, bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger,
             std::shared_ptr<timer::Timer> engine, std::shared_ptr<Outbox> outbox, base::Clock now,
             const settings::Store& store, NightOptions options)
    : connection_(std::move(connection)),
      logger_(logger),
      ops_(std::move(logger), std::move(engine), std::move(outbox), std::move(now), kNightWords),
      store_(store),
      options_(std::move(options)) {}

void Night::SettingsChanged() {
  // closed_ forces the window off, so Close unsubscribes through this same path; when the wanted
  // state already matches the subscription nothing is touched.
  const bool on = !closed_ && store_.Current().autoArm.Enabled();
  if (on == static_cast<bool>(changes_)) return;
  // A toggle starts from no known players and no checks, so a check begun earlier finds no entry
  // in checking_ and is dropped.
  playing_.clear();
  checking_.clear();
  calls_.Clear();
  if (!on) {
    changes_ = bus::Subscription();
    return;
  }
  // Any sender: players have names of their own each. Whether the sender is
  // a player is checked below, in our own code.
  std::weak_ptr<Night> self = weak_from_this();
  changes_ = bus::SubscribeAnySender(
      connection_, {"", kPlayerPath, kPropertiesInterface, "PropertiesChanged", kPlayerInterface},
      [self](const bus::Signal& signal) {
        // Held weakly: the subscription does not keep the night window alive, and signals after
        // its end are dropped.
        if (auto me = self.lock()) me->onSignal(signal);
      });
}

void Night::Close() {
  closed_ = true;
  SettingsChanged();
}

void Night::onSignal(const bus::Signal& signal) {
  const std::string status = changedStatus(signal);
  if (status.empty()) return;
  const std::string& sender = signal.sender;
  if (status != "Playing") {
    checking_.erase(sender);
    playing_.erase(sender);
    return;
  }
  // A repeated Playing from a sender already playing or under check starts nothing, which keeps
  // arming to once per start.
  if (playing_.count(sender) > 0 || checking_.count(sender) > 0) return;
  // If the sender stops and plays again, the newer check's token replaces the older one in
  // checking_, and verified ignores the older answer.
  const uint64_t token = ++nextToken_;
  checking_[sender] = token;
  auto check = std::make_shared<ownerCheck>();
  check->sender = sender;
  std::weak_ptr<Night> self = weak_from_this();
  check->done = [self, sender, token](bool player) {
    if (auto me = self.lock()) me->verified(sender, token, player);
  };
  const bus::RemoteObject daemon{connection_, kBusName, kBusPath};
  check->pending = 1;
  calls_.Call(daemon, kBusName, "ListNames", nullptr, options_.callTimeout, [this, check, daemon](bus::Reply reply) {
    std::vector<std::string> players;
    if (!reply.err && g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(as)"))) {
      bus::Variant list(g_variant_get_child_value(reply.body.get(), 0));
      std::set<std::string, std::less<>> present;  // the connections on the bus now
      for (size_t i = 0, n = g_variant_n_children(list.get()); i < n; i++) {
        bus::Variant name(g_variant_get_child_value(list.get(), i));
        std::string_view text = g_variant_get_string(name.get(), nullptr);
        if (text.substr(0, kMprisPrefix.size()) == kMprisPrefix) players.emplace_back(text);
        if (!text.empty() && text[0] == ':') present.emplace(text);
      }
      // A player that quit while it played sent no last status: it has
      // stopped all the same, and must not hold off the next start.
      std::erase_if(playing_, [&present](const std::string& unique) { return present.count(unique) == 0; });
    }
    // A failed ListNames leaves players empty, so the settle below brings pending to zero and done
    // gets false.
    check->pending += players.size();
    for (const std::string& name : players) {
      calls_.Call(daemon, kBusName, "GetNameOwner", g_variant_new("(s)", name.c_str()), options_.callTimeout,
                  [check](bus::Reply owner) {
                    if (!owner.err && g_variant_is_of_type(owner.body.get(), G_VARIANT_TYPE("(s)"))) {
                      const char* unique = nullptr;
                      g_variant_get(owner.body.get(), "(&s)", &unique);
                      // Only a match with the sender's unique name counts; a failed query just
                      // settles.
                      if (unique && check->sender == unique) check->found = true;
                    }
                    check->settle();
                  });
    }
    check->settle();
  });
}

void Night::verified(const std::string& sender, uint64_t token, bool player) {
  auto it = checking_.find(sender);
  if (it == checking_.end() || it->second != token) return;  // it stopped meanwhile
  checking_.erase(it);
  if (!player) return;  // not a player: not heard
  // Only the first confirmed player turns the state from idle to playing; a second player joining
  // starts nothing.
  const bool wasIdle = playing_.empty();
  playing_.insert(sender);
  if (wasIdle) started();
}

// Playback started: nobody was playing before.
void Night::started() {
  const settings::Settings& current = store_.Current();
  if (closed_ || !current.autoArm.Enabled()) return;
  // Read now, at each start: a changed clock or time zone counts.
  if (!current.autoArm.Contains(options_.minuteOfDay())) return;
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(current.autoArmDuration).count();
  std::weak_ptr<Night> self = weak_from_this();
  ops_.Submit([self, seconds] {
    auto me = self.lock();
    // Checked again when the engine runs it: a timer armed meanwhile by a client is left alone,
    // and a failed CreateTimer is only logged by ops_.
    if (!me || me->closed_ || me->ops_.HasTimer()) return;
    (void)me->ops_.CreateTimer(seconds, false, 0);
  });
}

}  // namespace hushmere::app
