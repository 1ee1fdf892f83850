/*
 * Runs a closer and logs any non-empty error at WARN with the component's name.
 */
#include "daemon/closer.h"

namespace hushmere::daemon {

void logCloseError(base::Logger& logger, const std::string& component, const Closer& closer) {
  if (base::Error err = closer()) {
    logger.Warn("Failed to close component", {{"component", component}, {"error", err}});
  }
}

}  // namespace hushmere::daemon
