/*
 * Runs a private dbus-daemon for tests. The configuration is either written by ConfigText into
 * bus.conf in dir_, whose path is also where the daemon listens, or given as a file. start
 * launches the daemon and takes the first line it prints as the bus's address, and Connect opens
 * GIO connections to that address.
 */
#include "private_bus.h"

#include <fstream>
#include <stdexcept>

namespace hushmere::testing {
namespace {

// Only &, < and > are escaped, as the paths go into element text, not attributes; "a&b" becomes
// "a&amp;b".
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string PrivateBus::ConfigText(const std::string& listenDir, const std::vector<std::string>& serviceDirs) {
  // The standard session configuration without what ties it to the host: no
  // standard service directories, no included files from /etc. The limits
  // are the session bus's own, so that tests see what a desktop gives them.
  std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <keep_umask/>\n"
      "  <auth>EXTERNAL</auth>\n";
  // unix:dir= has the daemon make its socket in listenDir under a name of its choosing, which
  // reaches the test only through the printed address.
  text += "  <listen>unix:dir=" + xmlEscape(listenDir) + "</listen>\n";
  // One servicedir per directory, in the order given; with an empty list there are none, and no
  // service can be started on demand.
  for (const std::string& dir : serviceDirs) text += "  <servicedir>" + xmlEscape(dir) + "</servicedir>\n";
  text +=
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
      "  <limit name=\"max_incoming_unix_fds\">250000000</limit>\n"
      "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
      "  <limit name=\"max_outgoing_unix_fds\">250000000</limit>\n"
      "  <limit name=\"max_message_size\">1000000000</limit>\n"
      "  <limit name=\"service_start_timeout\">120000</limit>\n"
      "  <limit name=\"auth_timeout\">240000</limit>\n"
      "  <limit name=\"pending_fd_timeout\">150000</limit>\n"
      "  <limit name=\"max_completed_connections\">100000</limit>\n"
      "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
      "  <limit name=\"max_connections_per_user\">100000</limit>\n"
      "  <limit name=\"max_pending_service_starts\">10000</limit>\n"
      "  <limit name=\"max_names_per_connection\">50000</limit>\n"
      "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
      "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
      "</busconfig>\n";
  return text;
}

PrivateBus::PrivateBus(const BusOptions& options) {
  std::string config = dir_.File("bus.conf");
  std::ofstream out(config);
  out << ConfigText(dir_.Path(), options.serviceDirs);
  out.close();
  // Checked after close, so a write that fails only when the file is flushed is caught too.
  if (!out) throw std::runtime_error("writing " + config);
  start(config);
}

PrivateBus::PrivateBus(const std::string& configFile) { start(configFile); }

PrivateBus::~PrivateBus() = default;  // the Subprocess kills the daemon before dir_ goes

void PrivateBus::start(const std::string& configFile) {
  daemon_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + configFile});
  // Waits for the default time; the daemon's stderr goes into the error, as it says why it did not
  // start.
  if (!WaitFor([&] { return !daemon_->StdoutLines().empty(); })) {
    throw std::runtime_error("dbus-daemon printed no address: " + daemon_->Stderr());
  }
  address_ = daemon_->StdoutLines().front();
}

GConnection PrivateBus::Connect() const {
  std::string err;
  GConnection conn = GConnect(address_, &err);
  // Throws where GConnect returns null, so a test needs no check of its own.
  if (!conn) throw std::runtime_error("connecting to the private bus: " + err);
  return conn;
}

}  // namespace hushmere::testing
