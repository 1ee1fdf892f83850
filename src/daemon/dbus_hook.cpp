#include "daemon/dbus_hook.h"

namespace hushmere::daemon {

// Placeholder until the D-Bus front-end exists: keeps the start-up order.
base::Result<Closer> registerDBusHandler(std::shared_ptr<base::Logger>, std::shared_ptr<timer::Timer>,
                                         bus::Connection) {
  return {[] { return base::Error(); }, {}};
}

}  // namespace hushmere::daemon
