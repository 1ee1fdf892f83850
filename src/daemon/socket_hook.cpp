#include "daemon/socket_hook.h"

namespace hushmere::daemon {

// Placeholder until the socket front-end exists: keeps the start-up order.
base::Result<Closer> registerSocketHandler(std::shared_ptr<base::Logger>, std::shared_ptr<timer::Timer>) {
  return {[] { return base::Error(); }, {}};
}

}  // namespace hushmere::daemon
