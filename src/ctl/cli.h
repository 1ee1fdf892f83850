// hushmerectl's command line: what was asked, checked before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace hushmere::ctl {

enum class Command { kNone, kSet, kStatus, kCancel, kExtend, kShorten, kWatch, kHelp };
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
  bool follow = false;         // status --follow
  bool wait = false;           // status --follow --wait
  bool help = false;           // show the help of command (the program's when kNone)
  bool version = false;
};

// args without the program name. Options may stand before or after the
// command; "--" ends them. An argument such as "-5" is a (refused) duration,
// not an option. The error's message is the usage error in words.
base::Result<Invocation> ParseArgs(const std::vector<std::string>& args);

// The command named among args, for pointing a usage error at its help;
// kNone when there is none.
Command CommandNamedIn(const std::vector<std::string>& args);

// "set", "status", …; "" for kNone.
const char* CommandName(Command command);

// The help of one command, or of the program for kNone. defaultSocketPath is
// shown where the help explains how the transport is chosen.
std::string HelpText(Command command, const std::string& defaultSocketPath);

}  // namespace hushmere::ctl
