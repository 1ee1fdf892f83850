// The one place where the command-line harness touches the daemon's internals:
// the line framing, and a socket front-end over a real engine whose clock stands
// still and whose expiry never comes. The harness itself sees plain strings, so
// a change of the server's insides is absorbed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hushmere::fuzz {

// What the socket writes for one command line.
struct Reply {
  std::string line;                 // the encoded response, with its line feed
  std::vector<std::string> events;  // the event lines the command caused, encoded
  std::vector<std::string> logs;    // the log lines it wrote, each with its line feed
};

class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual Reply Answer(std::string_view line) = 0;
};

// A fresh engine with no timer, on a fixed clock, behind the socket front-end.
std::unique_ptr<CommandTarget> NewCommandTarget();

// The wall-clock second the fixed clock reads.
inline constexpr int64_t kFixedUnixSeconds = 1'700'000'000;

// The lines the server's reader cuts from a client's stream delivered by reads
// of the given sizes (cycled; a size of 0 counts as 1). tooLong is set when the
// reader stopped at a line that does not fit; lines holds those before it.
struct Framed {
  std::vector<std::string> lines;
  bool tooLong = false;
};
Framed FrameLines(std::string_view stream, const std::vector<size_t>& readSizes);

// The longest line, with its line feed, that the reader accepts.
size_t MaxLineBytes();

// The word as the UnknownCommand message quotes it.
std::string QuoteWord(std::string_view word);

}  // namespace hushmere::fuzz
