/*
 * Brings up the D-Bus front-end: unless the environment switches it off, wraps the timer, outbox
 * and store in operations using the D-Bus words, registers the service on the connection, and
 * returns a closer that closes it.
 */
#include "daemon/dbus_hook.h"

#include <string_view>

#include "app/dbus/service.h"
#include "helper/getenv.h"

namespace hushmere::daemon {

// Compile-time checks that the names logged here agree with the ones the service registers.
static_assert(std::string_view(kBusName) == app::kDBusBusName);
static_assert(std::string_view(kObjectPath) == app::kDBusObjectPath);

base::Result<Closer> registerDBusHandler(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                         std::shared_ptr<app::Outbox> outbox, bus::ConnectionPtr connection,
                                         std::shared_ptr<settings::Store> store) {
  if (!helper::GetBoolEnvOrDefault("ENABLE_DBUS_CONTROLLER", true)) {
    logger->Info("D-Bus controller disabled");
    // Disabled: a closer with nothing to undo, so shutdown handles it like any other.
    return {[] { return base::Error(); }, {}};
  }
  auto operations = std::make_shared<app::Operations>(logger, std::move(timer), std::move(outbox), base::SystemNow,
                                                      app::kDBusWords, std::move(store));
  std::shared_ptr<app::DBusService> service = app::NewDBusService(logger, operations);
  if (base::Error err = service->Register(connection)) {
    return {nullptr, base::Error::Wrap("failed to start dbus", err)};
  }
  logger->Info("D-Bus controller registered", {{"name", kBusName}, {"path", kObjectPath}});
  // The closer holds the service, keeping it alive until shutdown calls it.
  return {[service] { return service->Close(); }, {}};
}

}  // namespace hushmere::daemon
