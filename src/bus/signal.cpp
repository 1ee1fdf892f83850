/*
 * Turns a SignalRule into a D-Bus match rule, installs it with sd-bus, and checks each delivered
 * signal again against the current owner of the followed name before the handler sees it.
 * SubscribeAnySender creates a state object that the sd-bus slot carries as userdata and deletes
 * through its destroy callback. The Subscription holds the slot and the connection's follow of the
 * name, and releasing it drops the slot before unfollowing. Subscribe only refuses an empty sender
 * and otherwise takes the same path.
 */
#include "bus/signal.h"

#include <exception>
#include <memory>
#include <utility>

#include "bus/message.h"

namespace hushmere::bus {
namespace {

// A value in a match rule: quoted, with the rule's own escape for a quote.
std::string ruleValue(const std::string& value) {
  // For example it's becomes 'it'\''s': a quote closes the value, an escaped quote follows, and a
  // new quote reopens it.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Only non-empty fields become keys, always in the order sender, path, interface, member, arg0:
// sender org.a with member Changed gives type='signal',sender='org.a',member='Changed'.
std::string matchRule(const SignalRule& rule) {
  std::string out = "type='signal'";
  auto add = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(",") + key + "=" + ruleValue(value);
  };
  add("sender", rule.sender);
  add("path", rule.path);
  add("interface", rule.interface);
  add("member", rule.member);
  add("arg0", rule.arg0);
  return out;
}

struct subscriptionState {
  Connection* connection;
  std::string sender;
  std::function<void(const Signal&)> handler;
};

// Returns 0 on every path, and handler exceptions are caught and passed to the loop's failure
// report, so nothing unwinds through the sd-bus C callback.
int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<subscriptionState*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  const std::string& owner = state->connection->OwnerOf(state->sender);
  // Not from the name's owner as we know it (or the owner is not known yet):
  // not what we listen to, whoever let it through.
  if (state->sender.empty()) {
    if (!sender) return 0;  // no sender to judge: a local message
  } else if (!sender || owner.empty() || owner != sender) {
    return 0;
  }
  auto get = [](const char* s) { return std::string(s ? s : ""); };
  Signal signal{get(sd_bus_message_get_path(m)), get(sd_bus_message_get_interface(m)),
                get(sd_bus_message_get_member(m)), BodyOf(m).value, sender};
  // A body that could not be read drops the signal rather than calling the handler without
  // arguments.
  if (!signal.body) return 0;
  try {
    state->handler(signal);
  } catch (const std::exception& e) {
    state->connection->Loop().ReportFailure(e.what());
  }
  return 0;
}

}  // namespace

Subscription::Subscription(ConnectionPtr connection, std::string followed, base::SlotPtr slot, void*)
    : connection_(std::move(connection)), followed_(std::move(followed)), slot_(std::move(slot)) {}

Subscription::~Subscription() { release(); }

Subscription::Subscription(Subscription&& other) noexcept
    : connection_(std::move(other.connection_)),
      followed_(std::move(other.followed_)),
      slot_(std::move(other.slot_)) {
  // The moved-from object keeps no name, so its destructor cannot unfollow a name the new owner
  // still follows.
  other.followed_.clear();
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    followed_ = std::move(other.followed_);
    slot_ = std::move(other.slot_);
    other.followed_.clear();
  }
  return *this;
}

// The slot goes first, so the match is gone before the name stops being followed; clearing
// followed_ makes a later call do nothing.
void Subscription::release() {
  slot_.reset();
  if (connection_ && !followed_.empty()) connection_->Unfollow(followed_);
  followed_.clear();
  connection_.reset();
}

Subscription Subscribe(const ConnectionPtr& connection, const SignalRule& rule,
                       std::function<void(const Signal&)> handler) {
  // A rule without a sender would hear everybody: that is SubscribeAnySender.
  if (rule.sender.empty()) return Subscription();
  return SubscribeAnySender(connection, rule, std::move(handler));
}

Subscription SubscribeAnySender(const ConnectionPtr& connection, const SignalRule& rule,
                                std::function<void(const Signal&)> handler) {
  auto state = std::make_unique<subscriptionState>(subscriptionState{connection.get(), rule.sender, std::move(handler)});
  // Following starts before the match is added, and a failed add undoes it.
  if (!rule.sender.empty()) connection->Follow(rule.sender);
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_match_async(connection->Raw(), &slot, matchRule(rule).c_str(), onSignal, nullptr, state.get());
  if (r < 0) {
    if (!rule.sender.empty()) connection->Unfollow(rule.sender);
    return Subscription();
  }
  // From here the slot owns the state: the destroy callback deletes it when sd-bus frees the slot,
  // and releasing the unique_ptr prevents a second delete.
  sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<subscriptionState*>(userdata); });
  state.release();
  return Subscription(connection, rule.sender, base::SlotPtr(slot), nullptr);
}

}  // namespace hushmere::bus
