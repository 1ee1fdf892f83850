// The daemon's D-Bus service as a client: quorvel.Dozewick at
// /quorvel/Dozewick, interface quorvel.Dozewick.Controller, on sd-bus
// attached to the client's loop. Calls may start the daemon through D-Bus
// activation.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/loop.h"
#include "ctl/client.h"
#include "wire/names.h"

namespace hushmere::ctl {

inline constexpr const char* kDaemonBusName = wire::kBusName;
inline constexpr const char* kDaemonObjectPath = wire::kObjectPath;
inline constexpr const char* kDaemonInterface = wire::kInterface;

// Connects to the session bus on first use (and again after the bus went
// away). timeout bounds each call, the start of an activated daemon
// included. loop must outlive the client.
std::unique_ptr<Client> NewDBusClient(base::Loop& loop, std::chrono::milliseconds timeout = std::chrono::seconds(25));

}  // namespace hushmere::ctl
