#pragma once

#include <memory>

#include "app/operations.h"
#include "base/error.h"
#include "base/log.h"
#include "bus/connection.h"
#include "daemon/closer.h"
#include "timer/timer.h"
#include "wire/names.h"

namespace hushmere::daemon {

using wire::kBusName;
using wire::kObjectPath;

// Brings up the D-Bus front-end unless ENABLE_DBUS_CONTROLLER switches it off.
base::Result<Closer> registerDBusHandler(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                         std::shared_ptr<app::Outbox> outbox, bus::ConnectionPtr connection,
                                         std::shared_ptr<settings::Store> store = nullptr);

}  // namespace hushmere::daemon
