#include "daemon/dbus_hook.h"

#include <any>
#include <string_view>
#include <vector>

#include "app/dbus_controller.h"
#include "helper/getenv.h"

namespace hushmere::daemon {

static_assert(std::string_view(kBusName) == app::kDBusBusName);
static_assert(std::string_view(kObjectPath) == app::kDBusObjectPath);

base::Result<Closer> registerDBusHandler(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                         bus::Connection connection) {
  if (!helper::GetBoolEnvOrDefault("ENABLE_DBUS_CONTROLLER", true)) {
    logger->Info("D-Bus controller disabled");
    return {[] { return base::Error(); }, {}};
  }
  std::shared_ptr<app::Controller<app::OptionalDBusError>> controller = app::NewDBusController(logger, timer);
  if (base::Error err = controller->Register({std::any(connection)})) {
    return {nullptr, base::Error::Wrap("failed to start dbus", err)};
  }
  logger->Info("D-Bus controller registered", {{"name", kBusName}, {"path", kObjectPath}});
  return {[controller] { return controller->Close(); }, {}};
}

}  // namespace hushmere::daemon
