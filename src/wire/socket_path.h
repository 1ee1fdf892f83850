// Where the control socket lives by default: the daemon listens there and the
// client looks there.
#pragma once

#include <string>
#include <string_view>

namespace hushmere::wire {

// $XDG_CONFIG_HOME, else $HOME/.config, else $TMPDIR or /tmp, followed by
// veltmoor/hushmere/hushmere.sock and cleaned lexically. Reads only the
// environment.
std::string defaultSocketPath();

// The lexical clean of a slash-separated path: runs of "/" become one, "."
// elements go, ".." goes together with the element before it, a ".." right
// after the root goes, a trailing "/" goes. Empty gives ".".
std::string CleanPath(std::string_view path);

}  // namespace hushmere::wire
