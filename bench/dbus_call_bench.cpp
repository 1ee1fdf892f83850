// Round trips of the D-Bus front-end's HasTimer on a private bus, beside a
// floor measured in the same run on the same bus and the same loop: an object
// of the same interface whose handler answers at once with a constant. Both
// are served by the default main context on the main thread, as in the
// daemon; the calls come from a second thread. Prints the median round trips,
// the loop thread's CPU per call, and their ratios.
#include <gio/gio.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dbus_controller.h"
#include "base/log.h"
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
  void GetPlayers(std::function<void(const std::string&)>,
                  std::function<void(base::Result<media::PlayerList>)> done) override {
    done({});
  }
  void Pause(const std::string&, std::function<void(base::Error)> done) override { done({}); }
};

double cpuMicros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Sample {
  double medianMicros = 0;   // round trip
  double loopCpuMicros = 0;  // the serving loop's CPU per call
};

// kCalls sequential HasTimer calls to destination.
Sample measure(const bus::Connection& client, const char* destination, clockid_t loopClock) {
  std::vector<double> samples;
  samples.reserve(kCalls);
  double cpuStart = cpuMicros(loopClock);
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    GError* raw = nullptr;
    bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(client.get(), destination, app::kDBusObjectPath,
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
  double cpu = (cpuMicros(loopClock) - cpuStart) / kCalls;
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], cpu};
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

  // The floor: same interface description, answered inline on the same loop.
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
  unsigned floorId = g_dbus_connection_register_object(floorService.get(), app::kDBusObjectPath, iface,
                                                       &inlineVTable, nullptr, nullptr, nullptr);
  if (floorId == 0) {
    std::fprintf(stderr, "floor registration failed\n");
    return 1;
  }
  const std::string floorName = g_dbus_connection_get_unique_name(floorService.get());

  clockid_t loopClock{};
  pthread_getcpuclockid(pthread_self(), &loopClock);
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  std::thread caller([&] {
    // Warm up both paths, then measure them interleaved in two rounds so that
    // machine noise hits both alike.
    measure(client, app::kDBusBusName, loopClock);
    measure(client, floorName.c_str(), loopClock);
    Sample front, floor;
    for (int round = 0; round < 2; ++round) {
      Sample f = measure(client, app::kDBusBusName, loopClock);
      Sample g = measure(client, floorName.c_str(), loopClock);
      front.medianMicros += f.medianMicros / 2;
      front.loopCpuMicros += f.loopCpuMicros / 2;
      floor.medianMicros += g.medianMicros / 2;
      floor.loopCpuMicros += g.loopCpuMicros / 2;
    }
    std::printf(
        "dbus HasTimer, median of %d: round trip front-end %.1f us, inline floor %.1f us, ratio %.2f; "
        "loop CPU per call front-end %.1f us, floor %.1f us, ratio %.2f\n",
        kCalls, front.medianMicros, floor.medianMicros, front.medianMicros / floor.medianMicros,
        front.loopCpuMicros, floor.loopCpuMicros, front.loopCpuMicros / floor.loopCpuMicros);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  caller.join();
  g_main_loop_unref(loop);

  g_dbus_connection_unregister_object(floorService.get(), floorId);
  return 0;
}
