// Round trips of the D-Bus front-end's HasTimer on a private bus, beside a
// floor measured in the same run on the same bus: an object of the same
// interface that answers inline on its dispatch thread. The difference is
// what handing each call to a task of its own costs. Prints the medians and
// their ratio.
#include <gio/gio.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/dbus_controller.h"
#include "base/log.h"
#include "base/task.h"
#include "bus/export.h"
#include "bus/gptr.h"
#include "support/private_bus.h"
#include "timer/timer.h"

using namespace hushmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;

class noPlayers final : public media::ControlService {
 public:
  base::Result<std::vector<std::shared_ptr<dto::PlayerState>>> GetPlayers() override { return {}; }
  base::Error Pause(const std::string&) override { return {}; }
};

// Median microseconds of kCalls sequential HasTimer calls to destination.
double medianMicros(const bus::Connection& client, const char* destination, const char* path) {
  std::vector<double> samples;
  samples.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    GError* raw = nullptr;
    bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(client.get(), destination, path,
                                                                app::kDBusInterface, "HasTimer", nullptr,
                                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                                nullptr, &raw));
    bus::GUniquePtr<GError> error(raw);
    if (!reply) {
      std::fprintf(stderr, "HasTimer failed: %s\n", error ? error->message : "?");
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  testing::PrivateBus privateBus;
  bus::Connection service = privateBus.Connect();
  bus::Connection floorService = privateBus.Connect();
  bus::Connection client = privateBus.Connect();
  auto logger = std::make_shared<base::Logger>([](std::string_view) {});
  auto engine = timer::New(std::make_shared<noPlayers>(), logger);

  auto controller = app::NewDBusController(logger, engine);
  if (base::Error err = controller->Register({std::any(service)})) {
    std::fprintf(stderr, "register: %s\n", err.Message().c_str());
    return 1;
  }

  // The floor: same interface description, answered on the dispatch thread.
  GError* raw = nullptr;
  bus::GUniquePtr<GDBusNodeInfo> info(g_dbus_node_info_new_for_xml(app::DBusIntrospectionDocument().c_str(), &raw));
  bus::GUniquePtr<GError> parseError(raw);
  GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(info.get(), app::kDBusInterface);
  static const GDBusInterfaceVTable inlineVTable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      },
      nullptr, nullptr, {}};
  auto dispatcher = bus::Dispatcher::Start();
  unsigned floorId = 0;
  dispatcher->Invoke([&] {
    floorId = g_dbus_connection_register_object(floorService.get(), app::kDBusObjectPath, iface, &inlineVTable,
                                                nullptr, nullptr, nullptr);
  });
  if (floorId == 0) {
    std::fprintf(stderr, "floor registration failed\n");
    return 1;
  }
  const char* floorName = g_dbus_connection_get_unique_name(floorService.get());

  // Warm up both paths, then measure them interleaved in two rounds so that
  // machine noise hits both alike.
  medianMicros(client, app::kDBusBusName, app::kDBusObjectPath);
  medianMicros(client, floorName, app::kDBusObjectPath);
  double front = 0, floor = 0;
  for (int round = 0; round < 2; ++round) {
    front += medianMicros(client, app::kDBusBusName, app::kDBusObjectPath) / 2;
    floor += medianMicros(client, floorName, app::kDBusObjectPath) / 2;
  }
  std::printf("dbus HasTimer round trip, median of %d: front-end %.1f us, inline floor %.1f us, ratio %.2f\n",
              kCalls, front, floor, front / floor);

  g_dbus_connection_unregister_object(floorService.get(), floorId);
  base::WaitTasksIdle(std::chrono::seconds(10));
  return 0;
}
