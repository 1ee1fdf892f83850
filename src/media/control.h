// The media control service over MPRIS on the session bus.
#pragma once

#include <chrono>
#include <memory>

#include "base/log.h"
#include "bus/connection.h"
#include "media/control_service.h"

namespace hushmere::media {

// The time limits of the service's bus calls. The daemon uses the defaults;
// tests pass short ones so that no test waits out a real limit.
struct ControlOptions {
  std::chrono::milliseconds readTimeout{5000};   // ListNames and each property read
  std::chrono::milliseconds pauseTimeout{25000}; // each Pause
};

std::shared_ptr<ControlService> NewControlService(bus::Connection connection, std::shared_ptr<base::Logger> logger,
                                                  ControlOptions options = {});

}  // namespace hushmere::media
