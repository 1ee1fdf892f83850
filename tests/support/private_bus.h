// A private session bus: a dbus-daemon of the test's own, killed at teardown.
// It never reads the host's bus configuration or service directories, so a
// service installed on the machine (by `make install` or the package) is
// never activated by a test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gio.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace hushmere::testing {

struct BusOptions {
  // Directories holding the activation files the bus may start; none by
  // default, so naming an absent service fails at once instead of starting
  // whatever the host has installed.
  std::vector<std::string> serviceDirs;
};

class PrivateBus {
 public:
  PrivateBus() : PrivateBus(BusOptions{}) {}
  // Runs with a configuration written for this bus alone.
  explicit PrivateBus(const BusOptions& options);
  // Runs with the caller's configuration file, which should name its own
  // service directories only (no <standard_session_servicedirs/>).
  explicit PrivateBus(const std::string& configFile);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  // A new GDBus connection of the test's own to this bus.
  GConnection Connect() const;
  // Environment for a child process that should use this bus.
  EnvChanges Env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // The text of a session bus configuration that listens in listenDir and
  // activates services from serviceDirs only.
  static std::string ConfigText(const std::string& listenDir, const std::vector<std::string>& serviceDirs);

 private:
  void start(const std::string& configFile);

  TempDir dir_;  // the generated configuration and the listening socket
  std::unique_ptr<Subprocess> daemon_;
  std::string address_;
};

}  // namespace hushmere::testing
