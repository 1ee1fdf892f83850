// Framing of the socket's lines: the same lines however the bytes are cut,
// the longest line that fits, and what comes after a line that does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

#include "support/line_reader.h"
#include "wire/line.h"

namespace hushmere::testing {
namespace {

// The reader fed in the chunks given, then the end of the stream (or error).
struct Framing {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  bool endsWithError = false;  // a read error after the chunks
  // The error expected once the chunks run out without a read error; the cases that overflow a
  // line set it to wire::ErrLineTooLong.
  base::Error finalErr = ErrEndOfStream;
};

// The limit is 65,536 bytes including the line feed, so 65535 bytes of text fit, and 40000 + 25535
// = 65535 still fits when split across chunks, while 65536 bytes of text fail with or without a
// line feed.
std::vector<Framing> framingCases() {
  return {
      {"one line", {"has\n"}, {"has"}},
      {"CR LF", {"has\r\nget\r\n"}, {"has", "get"}},
      {"only one CR dropped", {"x\r\r\n"}, {"x\r"}},
      {"CR inside a line kept", {"a\rb\n"}, {"a\rb"}},
      {"last line without LF", {"has\nget"}, {"has", "get"}},
      {"last line without LF but with CR", {"get\r"}, {"get"}},
      {"empty lines are lines", {"\n\n"}, {"", ""}},
      {"split anywhere", {"ha", "s\r", "\nge", "t\n", "c"}, {"has", "get", "c"}},
      {"nothing at all", {}, {}},
      {"longest line fits with its LF", {std::string(65535, 'a') + "\nhas\n"}, {std::string(65535, 'a'), "has"}},
      {"one byte more is too long", {"has\n" + std::string(65536, 'a') + "\n"}, {"has"}, false, wire::ErrLineTooLong},
      {"70000 bytes without LF", {"get\n", std::string(70000, 'b')}, {"get"}, false, wire::ErrLineTooLong},
      {"long lines in small chunks", {std::string(40000, 'c'), std::string(25535, 'c') + "\n"},
       {std::string(65535, 'c')}},
      {"partial line before a read error is dropped", {"has\nget"}, {"has"}, true},
  };
}

TEST(LineReader, Framing) {
  const base::Error readFailed = base::Error::New("read: connection reset by peer");
  for (const Framing& c : framingCases()) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    std::string pending;
    // The read callback copies at most size bytes of the current chunk per call and moves to the
    // next chunk only once the current one is used up. After the last chunk it returns zero bytes
    // with no error, meaning end of stream, or zero bytes with readFailed.
    LineReader reader([&](char* buf, size_t size) -> base::Result<size_t> {
      if (pending.empty()) {
        if (next == c.chunks.size()) {
          if (c.endsWithError) return {0, readFailed};
          return {0, {}};
        }
        pending = c.chunks[next++];
      }
      size_t n = std::min(size, pending.size());
      pending.copy(buf, n);
      pending.erase(0, n);
      return {n, {}};
    });
    std::vector<std::string> lines;
    base::Error err;
    // Capping reads at 100 keeps a reader that never reports an end from hanging the test; every
    // case has far fewer lines.
    for (int i = 0; i < 100; ++i) {
      auto [line, e] = reader.ReadLine();
      if (e) {
        err = e;
        break;
      }
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    // When the chunks end in a read error, that error must come through instead of the end of
    // stream.
    EXPECT_TRUE(base::Is(err, c.endsWithError ? readFailed : c.finalErr)) << err.Message();
    // The end (or failure) stays.
    EXPECT_TRUE(reader.ReadLine().err);
  }
}

// What the framer makes of a stream, however its bytes are cut.
struct Framed {
  std::vector<std::string> lines;
  std::string outcome;  // "ended", "too long" or "need more"
  bool operator==(const Framed&) const = default;
};

// Used in failure messages; lines longer than 20 characters are cut to their first 20 plus "...",
// so 65535-byte lines stay readable.
std::ostream& operator<<(std::ostream& os, const Framed& f) {
  os << "{";
  for (const std::string& l : f.lines) os << "\"" << (l.size() > 20 ? l.substr(0, 20) + "..." : l) << "\" ";
  return os << f.outcome << "}";
}

// Appends the stream piece by piece and drains all complete lines after each Append. It stops
// early once the framer reports ended or too long, and signals the end only when end is true.
Framed frame(std::string_view stream, size_t piece, bool end) {
  wire::LineFramer framer;
  Framed out;
  // Returns true only for kNeedMore, meaning the caller may keep appending; kEnded and kTooLong
  // are final.
  auto drain = [&]() -> bool {
    std::string line;
    for (;;) {
      switch (framer.Next(&line)) {
        case wire::LineFramer::Status::kLine:
          out.lines.push_back(line);
          continue;
        case wire::LineFramer::Status::kNeedMore:
          out.outcome = "need more";
          return true;
        case wire::LineFramer::Status::kEnded:
          out.outcome = "ended";
          return false;
        case wire::LineFramer::Status::kTooLong:
          out.outcome = "too long";
          return false;
      }
    }
  };
  // The last piece may be short: 10 bytes in pieces of 3 are appended as 3, 3, 3 and 1.
  for (size_t i = 0; i < stream.size(); i += piece) {
    framer.Append(stream.data() + i, std::min(piece, stream.size() - i));
    if (!drain()) return out;
  }
  // Without End the framer stays open, so an unended partial line is held back and the outcome is
  // "need more".
  if (end) framer.End();
  drain();
  return out;
}

TEST(LineFramer, SameLinesHoweverTheBytesAreCut) {
  const std::string fits(65535, 'a');  // with its line feed: 65,536 bytes
  const std::string over(65536, 'b');
  struct Case {
    const char* name;
    std::string stream;
    bool end;
    Framed want;
  };
  const std::vector<Case> cases = {
      {"lines, CR LF, an empty line", "has\r\nget now\n\nx\r\n", true, {{"has", "get now", "", "x"}, "ended"}},
      {"last line without a line feed", "has\nhas", true, {{"has", "has"}, "ended"}},
      {"a lone CR at the end is dropped", "has\r", true, {{"has"}, "ended"}},
      {"CR inside a line stays", "a\rb\n", true, {{"a\rb"}, "ended"}},
      {"open stream keeps the partial line", "has\nha", false, {{"has"}, "need more"}},
      {"nothing at all", "", true, {{}, "ended"}},
      {"longest line that fits", fits + "\n", true, {{fits}, "ended"}},
      {"longest unended last line", fits, true, {{fits}, "ended"}},
      {"one byte over, with its line feed", "ok\n" + over + "\nafter\n", true, {{"ok"}, "too long"}},
      {"one byte over, still open", over, false, {{}, "too long"}},
      {"one byte over at the end", over, true, {{}, "too long"}},
  };
  for (const Case& c : cases) {
    // Each stream is cut into pieces of 1, 3 and 4096 bytes, and also taken in a single piece one
    // byte larger than the stream, which must all give the same result.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, c.stream.size() + 1}) {
      if (piece == 1 && c.stream.size() > 70'000) continue;  // slow, and covered by 3
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(frame(c.stream, std::max<size_t>(piece, 1), c.end), c.want);
    }
  }
}

}  // namespace
}  // namespace hushmere::testing
