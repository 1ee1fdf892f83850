// The daemon's D-Bus service as a client: quorvel.Dozewick at
// /quorvel/Dozewick, interface quorvel.Dozewick.Controller. Calls may start
// the daemon through D-Bus activation.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ctl/client.h"
#include "wire/names.h"

namespace hushmere::ctl {

inline constexpr const char* kDaemonBusName = wire::kBusName;
inline constexpr const char* kDaemonObjectPath = wire::kObjectPath;
inline constexpr const char* kDaemonInterface = wire::kInterface;

// Connects to the session bus on first use. timeout bounds each call, the
// start of an activated daemon included.
std::unique_ptr<Client> NewDBusClient(std::chrono::milliseconds timeout = std::chrono::seconds(25));

}  // namespace hushmere::ctl
