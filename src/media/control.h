// The media control service over MPRIS on the session bus.
#pragma once

#include <memory>

#include "base/log.h"
#include "bus/connection.h"
#include "media/control_service.h"

namespace hushmere::media {

std::shared_ptr<ControlService> NewControlService(bus::Connection connection, std::shared_ptr<base::Logger> logger);

}  // namespace hushmere::media
