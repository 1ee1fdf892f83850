#include "private_bus.h"


#include <stdexcept>

namespace hushmere::testing {

PrivateBus::PrivateBus(const std::string& configFile) {
  std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1"};
  if (configFile.empty()) {
    argv.push_back("--session");
  } else {
    argv.push_back("--config-file=" + configFile);
  }
  daemon_ = std::make_unique<Subprocess>(argv);
  if (!WaitFor([&] { return !daemon_->StdoutLines().empty(); })) {
    throw std::runtime_error("dbus-daemon printed no address: " + daemon_->Stderr());
  }
  address_ = daemon_->StdoutLines().front();
}

PrivateBus::~PrivateBus() = default;  // the Subprocess kills the daemon

bus::Connection PrivateBus::Connect() const {
  auto [conn, err] = bus::ConnectAddress(address_);
  if (err) throw std::runtime_error("connecting to the private bus: " + err.Message());
  return conn;
}

}  // namespace hushmere::testing
