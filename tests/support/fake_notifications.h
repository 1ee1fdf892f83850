// A fake desktop notification server on a private bus: it owns
// org.freedesktop.Notifications on a connection of its own, answers Notify
// with increasing ids (or never), records Notify and CloseNotification, and
// can emit ActionInvoked as if the user had clicked an action.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/gptr.h"
#include "private_bus.h"
#include "wait.h"

namespace hushmere::testing {

class FakeNotifications {
 public:
  struct Notification {
    uint32_t id = 0;
    std::string appName;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, …
    int32_t expireTimeout = 0;
  };

  // Throws when the name cannot be owned.
  explicit FakeNotifications(const PrivateBus& bus);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // Holds every Notify call without an answer from now on.
  void NeverAnswer();
  // Answers every Notify with this reply body as it stands (a tuple, of any
  // type; a floating reference is sunk) from now on.
  void AnswerWith(GVariant* body);
  // The server's unique name on the bus.
  std::string UniqueName() const;
  std::vector<Notification> Shown() const;
  std::vector<uint32_t> Closed() const;
  // Emits ActionInvoked(id, key).
  void Invoke(uint32_t id, const std::string& key);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace hushmere::testing
