#include "daemon/socket_hook.h"

#include "daemon/socket_file.h"
#include "helper/getenv.h"
#include "net/error.h"

namespace hushmere::daemon {

base::Result<Closer> registerSocketHandler(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                           std::shared_ptr<app::Outbox> outbox, base::Loop& loop,
                                           app::SocketServerOptions options,
                                           std::shared_ptr<settings::Store> store) {
  if (!helper::GetBoolEnvOrDefault("ENABLE_SOCKET_CONTROLLER", true)) {
    logger->Info("Socket controller disabled");
    return {[] { return base::Error(); }, {}};
  }
  // The default is worked out first, whether or not the variable overrides it.
  std::string defaultPath = defaultSocketPath();
  std::string path = helper::GetenvOrDefault("SOCKET_CONTROLLER_PATH", defaultPath);

  base::Result<std::shared_ptr<net::Listener>> listened = listenSocket(path);
  if (listened.err) return {nullptr, base::Error::Wrap("failed to listen on socket", listened.err)};
  std::shared_ptr<net::Listener> listener = listened.value;

  auto operations = std::make_shared<app::Operations>(logger, std::move(timer), std::move(outbox), base::SystemNow,
                                                      app::kSocketWords, std::move(store));
  std::shared_ptr<app::SocketServer> controller = app::NewSocketServer(logger, operations, loop, options);
  if (base::Error err = controller->Serve(listener)) {
    (void)listener->Close();  // removes the socket file
    return {nullptr, base::Error::Wrap("failed to start socket controller", err)};
  }
  logger->Info("Socket controller listening", {{"path", path}});

  // Runs on the loop. Once the front-end's Close has returned, nothing of it
  // runs any more, so there is nothing to wait for.
  // listener is a structured binding: copied by name, since clang 14 cannot capture one.
  Closer closer = [controller, listener = listener, path, logger]() -> base::Error {
    base::Error remembered = controller->Close();
    base::Error closeErr = listener->Close();
    if (closeErr && !base::Is(closeErr, net::ErrClosed) && !remembered) remembered = closeErr;
    // Through the directory it was bound in, whatever the path names by now.
    // An abstract address (and the autobound empty one) has no file, and a
    // file of that name in the working directory is not ours to remove.
    auto [removed, removeErr] = listener->RemoveFile();
    if (removed) {
      logger->Info("Removed socket file", {{"path", path}});
    } else if (removeErr && !remembered) {
      remembered = removeErr;
    }
    return remembered;
  };
  return {closer, {}};
}

}  // namespace hushmere::daemon
