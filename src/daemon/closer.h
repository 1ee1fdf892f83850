#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace hushmere::daemon {

// Undoes what a start-up hook started; success is an empty error.
using Closer = std::function<base::Error()>;

// Runs the closer once; a failure is logged at WARN and never stops shutdown.
void logCloseError(base::Logger& logger, const std::string& component, const Closer& closer);

}  // namespace hushmere::daemon
