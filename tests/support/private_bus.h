// A private session bus: a dbus-daemon of the test's own, killed at teardown.
#pragma once

#include <memory>
#include <string>

#include "bus/connection.h"
#include "subprocess.h"

namespace hushmere::testing {

class PrivateBus {
 public:
  // With an empty configFile the daemon runs with the standard session
  // configuration; otherwise with that file (e.g. one naming a service dir).
  explicit PrivateBus(const std::string& configFile = "");
  ~PrivateBus();

  const std::string& Address() const { return address_; }
  // A new connection of our own to this bus.
  bus::Connection Connect() const;
  // Environment for a child process that should use this bus.
  EnvChanges Env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

 private:
  std::unique_ptr<Subprocess> daemon_;
  std::string address_;
};

}  // namespace hushmere::testing
