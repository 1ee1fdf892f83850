#include "media/control.h"

namespace hushmere::media {
namespace {

// Placeholder until MPRIS discovery exists: no players, nothing to pause.
class placeholderService final : public ControlService {
 public:
  base::Result<std::vector<std::shared_ptr<dto::PlayerState>>> GetPlayers() override { return {}; }
  base::Error Pause(const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<ControlService> NewControlService(bus::Connection, std::shared_ptr<base::Logger>) {
  return std::make_shared<placeholderService>();
}

}  // namespace hushmere::media
