// What the process sets up for itself before anything else runs.
#pragma once

namespace hushmere::daemon {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed.
// Started with them closed, the first files the daemon opens would take their
// numbers: the log would be written into the bus connection or a client's
// socket. Call first thing in main, before anything opens a file.
void OpenClosedStandardDescriptors();

// Raises the soft limit on open files to the hard limit, so that many clients
// can be served; the daemon waits with poll, never select, so high descriptor
// numbers are fine.
void RaiseOpenFileLimit();

}  // namespace hushmere::daemon
