#include "winddown/notifier.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <utility>

#include "bus/call.h"
#include "bus/signal.h"
#include "bus/variant.h"

namespace hushmere::winddown {
namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

// The id a Notify answer gives: a reply (u) with an id other than 0.
base::Result<NotificationID> notificationID(const bus::Reply& reply) {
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

GVariant* notifyArgs(const Notification& n) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& [key, label] : n.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  auto expireMs = static_cast<gint32>(std::clamp<int64_t>(n.expireTimeout.count(), 0, G_MAXINT32));
  return g_variant_new("(susssasa{sv}i)", n.appName.c_str(), 0U, "", n.summary.c_str(), n.body.c_str(), &actions,
                       &hints, expireMs);
}

class busNotifier final : public Notifier {
 public:
  busNotifier(bus::ConnectionPtr connection, std::chrono::milliseconds callTimeout)
      : connection_(std::move(connection)), callTimeout_(callTimeout) {}

  void Show(const Notification& n, std::function<void(const std::string&)> onAction,
            std::function<void(base::Result<NotificationID>)> shown) override {
    subscribe();
    // The calls belong to calls_, which goes with this object: the handler
    // never runs after it.
    calls_.Call({connection_, kNotifyName, kNotifyPath}, kNotifyName, "Notify", notifyArgs(n), callTimeout_,
                [this, onAction = std::move(onAction), shown = std::move(shown)](bus::Reply reply) {
                  if (reply.err) {
                    shown({0, reply.err});
                    return;
                  }
                  auto [id, err] = notificationID(reply);
                  if (err) {
                    // Nothing on screen that we could name: neither its
                    // actions nor its close could ever work.
                    shown({0, err});
                    return;
                  }
                  shown_[id] = onScreen{reply.sender, onAction};
                  shown({id, {}});
                });
  }

  void Close(NotificationID id) override {
    auto it = shown_.find(id);
    if (it == shown_.end()) return;
    // To the server that showed it: a new owner of the name never gave us
    // this id and may have one of its own under it.
    std::string server = it->second.server.empty() ? kNotifyName : it->second.server;
    shown_.erase(it);
    calls_.Call({connection_, server, kNotifyPath}, kNotifyName, "CloseNotification", g_variant_new("(u)", id),
                callTimeout_, [](bus::Reply) {});
  }

 private:
  struct onScreen {
    std::string server;  // the unique name of the server that answered Notify
    std::function<void(const std::string&)> onAction;
  };

  void subscribe() {
    if (actions_) return;
    actions_ = bus::Subscribe(connection_, {kNotifyName, kNotifyPath, kNotifyName, "ActionInvoked", ""},
                              [this](const bus::Signal& signal) {
                                if (!g_variant_is_of_type(signal.body.get(), G_VARIANT_TYPE("(us)"))) return;
                                guint32 id = 0;
                                const gchar* key = nullptr;
                                g_variant_get(signal.body.get(), "(u&s)", &id, &key);
                                auto it = shown_.find(id);
                                if (it == shown_.end() || !fromServerOf(it->second)) return;
                                // The handler may close it, which drops the entry.
                                std::function<void(const std::string&)> fn = it->second.onAction;
                                if (fn) fn(key);
                              });
    closed_ = bus::Subscribe(connection_, {kNotifyName, kNotifyPath, kNotifyName, "NotificationClosed", ""},
                             [this](const bus::Signal& signal) {
                               if (!g_variant_is_of_type(signal.body.get(), G_VARIANT_TYPE("(uu)"))) return;
                               guint32 id = 0;
                               guint32 reason = 0;
                               g_variant_get(signal.body.get(), "(uu)", &id, &reason);
                               auto it = shown_.find(id);
                               if (it != shown_.end() && fromServerOf(it->second)) shown_.erase(it);
                             });
  }

  // The subscription hears the current owner of the name alone, so within
  // its handler that owner is the signal's sender; a new server under the
  // name numbers its notifications afresh and does not speak for ours.
  bool fromServerOf(const onScreen& n) const { return connection_->OwnerOf(kNotifyName) == n.server; }

  const bus::ConnectionPtr connection_;
  const std::chrono::milliseconds callTimeout_;
  std::map<NotificationID, onScreen> shown_;  // on screen as far as we know
  bus::Subscription actions_;
  bus::Subscription closed_;
  bus::CallSet calls_;  // last: dropped first, so no answer finds the rest gone
};

}  // namespace

std::shared_ptr<Notifier> NewBusNotifier(bus::ConnectionPtr connection, std::chrono::milliseconds callTimeout) {
  return std::make_shared<busNotifier>(std::move(connection), callTimeout);
}

}  // namespace hushmere::winddown
