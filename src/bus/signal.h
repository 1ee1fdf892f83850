// Signals from others. A subscription names the well-known name it listens
// to; the bus is asked to route only that name's signals, and our own code
// checks every signal's sender against the unique name that owns the
// well-known name now (followed through the bus's NameOwnerChanged), since
// a client library or an older bus may let others' signals through.
#pragma once

#include <functional>
#include <string>

#include "base/sd.h"
#include "bus/connection.h"
#include "bus/variant.h"

namespace hushmere::bus {

struct SignalRule {
  std::string sender;     // a well-known name; its current owner alone is heard
  std::string path;       // empty: any
  std::string interface;  // empty: any
  std::string member;     // empty: any
  std::string arg0;       // empty: any; else the first argument, a string, must equal it
};

struct Signal {
  std::string path;
  std::string interface;
  std::string member;
  Variant body;        // the arguments as a tuple
  std::string sender;  // the unique name that sent it
};

// Listening to one rule; dropping it stops listening (no handler runs after).
class Subscription {
 public:
  Subscription() = default;
  Subscription(ConnectionPtr connection, std::string followed, base::SlotPtr slot, void* state);
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void release();

  ConnectionPtr connection_;
  std::string followed_;  // the sender whose owner the connection follows for us
  base::SlotPtr slot_;
};

// Subscribes on the loop; handler gets each signal the rule admits from the
// current owner of rule.sender. The match is installed asynchronously: a
// signal sent before the bus has it may be missed.
Subscription Subscribe(const ConnectionPtr& connection, const SignalRule& rule,
                       std::function<void(const Signal&)> handler);

// Subscribes to a rule whose sender is left empty: every sender is heard,
// and handler must judge signal.sender itself.
Subscription SubscribeAnySender(const ConnectionPtr& connection, const SignalRule& rule,
                                std::function<void(const Signal&)> handler);

}  // namespace hushmere::bus
