// Desktop notifications with actions, as the warning shows them. The bus
// implementation speaks org.freedesktop.Notifications; tests give an
// in-memory one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"

namespace hushmere::winddown {

using NotificationID = uint32_t;

struct Notification {
  std::string appName;
  std::string summary;
  std::string body;
  // Each action's key and label, in the order shown.
  std::vector<std::pair<std::string, std::string>> actions;
  // How long the server keeps it on screen.
  std::chrono::milliseconds expireTimeout{};
};

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Asks the server to show n. shown gets the id the server gave it, or why
  // nothing is on screen (no server, no answer in time, an answer without a
  // usable id); it runs on the loop, never from within Show. From the answer
  // until Close (or until the server reports it closed), onAction gets the key
  // of each action picked on it, when the signal comes from the server that
  // showed it and names its id; from nobody else.
  virtual void Show(const Notification& n, std::function<void(const std::string& key)> onAction,
                    std::function<void(base::Result<NotificationID>)> shown) = 0;
  // Takes it off the screen, asking the server that showed it (never a new
  // owner of the name, which did not give us the id). An id that is not on
  // screen as far as we know sends nothing.
  virtual void Close(NotificationID id) = 0;
};

// The notification server on the bus. It subscribes to the server's signals
// only at the first Show: made and never used, it makes no bus call. Each
// call waits at most callTimeout.
std::shared_ptr<Notifier> NewBusNotifier(bus::ConnectionPtr connection, std::chrono::milliseconds callTimeout);

}  // namespace hushmere::winddown
