// The tests' own bus: it activates what a test hands it and nothing that the
// host has installed, so an installed daemon never answers in a test's place.
#include "support/private_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus/connection.h"
#include "bus/gptr.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;

// Asks the bus, over a fresh connection that is closed right after, which names it can activate;
// an error adds a non-fatal failure and yields an empty list, and the names are sorted so that
// comparisons ignore the daemon's order.
std::vector<std::string> activatableNames(const PrivateBus& bus) {
  GConnection conn = bus.Connect();
  GError* raw = nullptr;
  bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  bus::GUniquePtr<GError> err(raw);
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    return {};
  }
  std::vector<std::string> names;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(as)", &it);
  bus::GUniquePtr<GVariantIter> iter(it);
  // "&s" borrows each string from reply, so each one is copied into names while reply is still
  // alive.
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter.get(), "&s", &name)) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The names the host's standard session service directory offers, if any.
std::vector<std::string> hostServiceFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing directory into an empty list instead of an exception;
  // stem drops the .service suffix, so org.example.One.service gives org.example.One.
  for (auto it = fs::directory_iterator("/usr/share/dbus-1/services", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().stem().string());
  }
  return names;
}

TEST(PrivateBus, OffersNoneOfTheHostsServices) {
  PrivateBus bus;
  std::vector<std::string> names = activatableNames(bus);
  EXPECT_EQ(names, std::vector<std::string>{"org.freedesktop.DBus"});
  // Each host name is checked on its own, so a failure names the exact service that leaked in.
  for (const std::string& host : hostServiceFiles()) {
    EXPECT_EQ(std::count(names.begin(), names.end(), host), 0) << host << " from the host is activatable";
  }
}

TEST(PrivateBus, OffersTheServicesOfItsOwnDirectories) {
  TempDir dir;
  fs::create_directory(dir.File("a"));
  fs::create_directory(dir.File("b"));
  // Exec=/bin/false is never run, because listing activatable names only reads the service files.
  std::ofstream(dir.File("a/org.example.One.service")) << "[D-BUS Service]\nName=org.example.One\nExec=/bin/false\n";
  std::ofstream(dir.File("b/org.example.Two.service")) << "[D-BUS Service]\nName=org.example.Two\nExec=/bin/false\n";
  PrivateBus bus(BusOptions{.serviceDirs = {dir.File("a"), dir.File("b")}});
  EXPECT_EQ(activatableNames(bus),
            (std::vector<std::string>{"org.example.One", "org.example.Two", "org.freedesktop.DBus"}));
}

}  // namespace
}  // namespace hushmere::testing
