#pragma once

#include <memory>

#include "app/operations.h"
#include "app/socket/server.h"
#include "base/error.h"
#include "base/log.h"
#include "base/loop.h"
#include "daemon/closer.h"
#include "timer/timer.h"

namespace hushmere::daemon {

// Brings up the socket front-end unless ENABLE_SOCKET_CONTROLLER switches it off.
// The server runs on loop; options are the server's limits (tests pass short
// ones).
base::Result<Closer> registerSocketHandler(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                           std::shared_ptr<app::Outbox> outbox, base::Loop& loop,
                                           app::SocketServerOptions options = {},
                                           std::shared_ptr<settings::Store> store = nullptr);

}  // namespace hushmere::daemon
