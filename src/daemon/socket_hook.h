#pragma once

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "daemon/closer.h"
#include "timer/timer.h"

namespace hushmere::daemon {

// Brings up the socket front-end unless ENABLE_SOCKET_CONTROLLER switches it off.
base::Result<Closer> registerSocketHandler(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer);

}  // namespace hushmere::daemon
