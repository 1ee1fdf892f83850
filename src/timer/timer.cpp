#include "timer/timer.h"

// Placeholder so the tree builds; the engine replaces it.
namespace hushmere::timer {
std::shared_ptr<Timer> New(std::shared_ptr<media::ControlService>, std::shared_ptr<base::Logger>, base::Clock) {
  return nullptr;
}
}  // namespace hushmere::timer
