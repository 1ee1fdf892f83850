// Ctrl-C (SIGINT) and SIGTERM as something to poll: the handler writes one
// byte into a pipe whose read end a watch loop waits on, so a long-running
// command ends through its normal path instead of being killed mid-write.
#pragma once

#include "base/error.h"

namespace hushmere::ctl {

// Installs the handlers (once) and gives the read end of the pipe, readable
// after the first SIGINT or SIGTERM.
base::Result<int> StopSignalFd();

}  // namespace hushmere::ctl
