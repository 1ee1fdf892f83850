// hushmerectl's command line: what was asked, checked before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hushmere::ctl {

enum class Command { kNone, kSet, kStatus, kCancel, kExtend, kShorten, kWatch, kReload, kHelp };
enum class Transport { kAuto, kSocket, kDBus };
enum class Format { kText, kJson, kShort, kWaybar };

struct Invocation {
  Command command = Command::kNone;
  Transport transport = Transport::kAuto;
  std::string socketPath;  // with Transport::kSocket
  Format format = Format::kText;
  int64_t seconds = 0;         // set: the DURATION; extend, shorten: the move, negative for earlier
  std::string at;              // set --at TIME: the local time, resolved when run
  bool replace = false;        // set --replace
  bool trackEnd = false;       // set --track-end
  int64_t maxWaitSeconds = 0;  // set --max-wait; 0: no bound
  bool defaultDuration = false;  // set without DURATION or --at: the daemon's default length
  // set's choices for the timer, in seconds (0 turns one off); unset: the
  // daemon's settings decide.
  std::optional<int64_t> fade, warn, rearm, rewind;
  std::optional<int64_t> tracks;  // set --tracks N: pause at the end of the N-th track
  std::string then;               // set --then ACTION; empty: the daemon's setting
  std::string idleText;           // status --waybar --idle-text: shown while no timer is set
  bool follow = false;         // status --follow
  bool wait = false;           // status --follow --wait
  bool help = false;           // show the help of command (the program's when kNone)
  bool version = false;
};

// args without the program name. Options may stand before or after the
// command; "--" ends them. An argument such as "-5" is a (refused) duration,
// not an option. The error's message is the usage error in words.
base::Result<Invocation> ParseArgs(const std::vector<std::string>& args);

// Whether set needs the socket's "arm" (a new choice, or no DURATION) rather
// than the create that both transports know.
bool UsesArm(const Invocation& inv);

// The command named among args, for pointing a usage error at its help;
// kNone when there is none.
Command CommandNamedIn(const std::vector<std::string>& args);

// "set", "status", …; "" for kNone.
const char* CommandName(Command command);

// The help of one command, or of the program for kNone. defaultSocketPath is
// shown where the help explains how the transport is chosen.
std::string HelpText(Command command, const std::string& defaultSocketPath);

}  // namespace hushmere::ctl
