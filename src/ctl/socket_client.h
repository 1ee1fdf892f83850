// The daemon's control socket as a client: one connection per request, one
// long-lived connection for watching events, all of them on the client's
// loop (no thread, no blocking read). Before anything is sent, the server's
// credentials are checked: it must run as our user or as root, so a socket
// planted by someone else never receives our commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/loop.h"
#include "ctl/client.h"

namespace hushmere::ctl {

// path: a file-system path, or "@name" for an abstract socket. timeout bounds
// connecting and each request's answer. loop must outlive the client.
std::unique_ptr<Client> NewSocketClient(base::Loop& loop, std::string path,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A server is trusted when it runs as the same user or as root.
bool TrustedPeer(uid_t peer, uid_t self);

}  // namespace hushmere::ctl
