// The socket command line from bytes to answer: the client's stream is cut into
// lines, each line runs on a real engine, and the answer is checked as a client
// and a log reader would see it, and against the answer that the protocol's
// rules, written out plainly here, give. A twin engine gets the same lines with
// the command word in other letter case and must answer the same.
//
// Input: the bytes a client sends. One escape reaches the line limit: 0x1A
// followed by a byte b stands for (limit - 128 + b) bytes 'x', so lines just
// under and just over the limit are a few mutations away. How the stream is
// split into reads, and how the twin's command words are re-cased, follow from
// a hash of the input.
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_target.h"

namespace {

using hushmere::fuzz::Reply;

const std::string kPrefix = "quorvel.Dozewick.Error.";
constexpr size_t kMaxAnsweredLine = 4096;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void require(bool ok, const char* what, std::string_view detail) {
  if (!ok) fail(what, detail);
}

// A small deterministic generator; its seed is a hash of the input.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

uint64_t hash(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h | 1;
}

std::string expand(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1A && i + 1 < size) {
      out.append(hushmere::fuzz::MaxLineBytes() - 128 + data[i + 1], 'x');
      i += 1;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

// The framing rules, written out plainly: cut at every LF, drop one CR before
// it, the rest after the last LF is one more line; a line that does not fit,
// with its line feed, in the limit ends the stream.
hushmere::fuzz::Framed referenceFrames(std::string_view s) {
  hushmere::fuzz::Framed out;
  const size_t limit = hushmere::fuzz::MaxLineBytes();
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    if (end - start + 1 > limit) {
      out.tooLong = true;
      break;
    }
    std::string line(s.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<size_t> readSizes(Rng& rng, size_t streamSize) {
  // Long streams in tiny reads cost much and find little more.
  if (streamSize > 4096) return {1 + rng.below(64) * 512, 4096 + rng.below(16)};
  switch (rng.below(4)) {
    case 0: return {};  // as much as the buffer takes
    case 1: return {1};
    case 2: {
      std::vector<size_t> v(5);
      for (size_t& n : v) n = 1 + rng.below(17);
      return v;
    }
    default: {
      std::vector<size_t> v(3);
      for (size_t& n : v) n = 1 + rng.below(5000);
      return v;
    }
  }
}

// Unicode white space as the protocol splits on it.
bool isSpace(gunichar c) { return c == '\v' || c == 0x85 || g_unichar_isspace(c); }

// One character at s[i]: its length, its code point (or -1 for an invalid byte).
size_t charAt(std::string_view s, size_t i, gunichar* c) {
  gunichar u = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
  if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
    *c = static_cast<gunichar>(-1);
    return 1;
  }
  *c = u;
  return static_cast<size_t>(g_utf8_next_char(s.data() + i) - (s.data() + i));
}

// Where the first word of the line is.
void firstWord(std::string_view line, size_t* begin, size_t* end) {
  size_t i = 0;
  gunichar c = 0;
  while (i < line.size()) {
    size_t len = charAt(line, i, &c);
    if (c == static_cast<gunichar>(-1) || !isSpace(c)) break;
    i += len;
  }
  *begin = i;
  while (i < line.size()) {
    size_t len = charAt(line, i, &c);
    if (c != static_cast<gunichar>(-1) && isSpace(c)) break;
    i += len;
  }
  *end = i;
}

std::string lower(std::string_view word) {
  gchar* l = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
  std::string out = l;
  g_free(l);
  return out;
}

// The word in other letter case, with the same Unicode lower case.
std::string recase(std::string_view word, Rng& rng) {
  if (rng.below(2) == 0 && g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) {
    std::string out;
    for (size_t i = 0; i < word.size();) {
      gunichar c = 0;
      size_t len = charAt(word, i, &c);
      switch (rng.below(4)) {
        case 0: c = g_unichar_toupper(c); break;
        case 1: c = g_unichar_tolower(c); break;
        case 2: c = g_unichar_totitle(c); break;
        default: break;
      }
      char buf[8];
      out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
      i += len;
    }
    if (lower(out) == lower(word)) return out;
  }
  std::string out(word);
  for (char& ch : out) {
    if (g_ascii_isalpha(ch) && rng.below(2)) ch = g_ascii_isupper(ch) ? g_ascii_tolower(ch) : g_ascii_toupper(ch);
  }
  return out;
}

// No line break of any kind but the final LF, no other control byte, valid
// UTF-8.
void requireOneLine(std::string_view text, const char* what) {
  require(!text.empty() && text.back() == '\n', what, text);
  std::string_view body = text.substr(0, text.size() - 1);
  require(g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr), what, text);
  for (size_t i = 0; i < body.size();) {
    gunichar c = 0;
    size_t len = charAt(body, i, &c);
    require(c >= 0x20 && c != 0x7f && c != 0x85 && c != 0x2028 && c != 0x2029, what, text);
    i += len;
  }
}

// --- The protocol, written out plainly from its rules --------------------

struct Timer {
  int64_t fireAtUnix = 0;
  bool waitForTrackFinish = false;
  int64_t maxWaitSeconds = 0;
};

struct Expected {
  std::string line;             // the response as the server writes it
  const char* event = nullptr;  // the one event the command causes, if any
  size_t logs = 0;              // log records it writes
};

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t begin = 0;
    size_t end = 0;
    firstWord(line.substr(i), &begin, &end);
    if (begin == end) break;
    out.emplace_back(line.substr(i + begin, end - begin));
    i += end;
  }
  return out;
}

// An optional sign and decimal digits, within int64.
std::optional<int64_t> integer(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    negative = w[0] == '-';
    w.remove_prefix(1);
  }
  if (w.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<bool> boolean(std::string_view w) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (w == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (w == f) return false;
  }
  return std::nullopt;
}

// A JSON string's contents, compact and with the HTML escapes.
std::string jsonText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
          out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

const std::string kFailure = "{\"ok\":false,\"error\":{\"name\":\"" + kPrefix;

std::string failure(const std::string& name, const std::string& message) {
  std::string out = kFailure + name + "\"";
  if (!message.empty()) out += ",\"message\":\"" + jsonText(message) + "\"";
  return out + "}}\n";
}

const std::string kSuccess = "{\"ok\":true}\n";

std::string result(const std::string& value) { return "{\"ok\":true,\"result\":" + value + "}\n"; }

const char* boolText(bool b) { return b ? "true" : "false"; }

// Time points saturate at the int64 nanosecond range: the latest whole second.
constexpr int64_t kLastUnixSecond = INT64_MAX / 1'000'000'000;

// The answer to one line, and the timer after it.
Expected reference(std::string_view line, std::optional<Timer>& timer) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return {failure("EmptyCommand", "command cannot be empty"), nullptr, 1};
  std::string command;
  if (g_utf8_validate(w[0].data(), static_cast<gssize>(w[0].size()), nullptr)) command = lower(w[0]);
  auto is = [&command](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (command == n) return true;
    }
    return false;
  };
  if (is({"get", "gettimer", "get_timer"})) {
    std::string record = std::string("{\"exists\":") + boolText(timer.has_value()) +
                         ",\"fireAtUnix\":" + std::to_string(timer ? timer->fireAtUnix : 0) +
                         ",\"createdAtUnix\":" + std::to_string(timer ? hushmere::fuzz::kFixedUnixSeconds : 0) +
                         ",\"waitForTrackFinish\":" + boolText(timer && timer->waitForTrackFinish) +
                         ",\"maxWaitSeconds\":" + std::to_string(timer ? timer->maxWaitSeconds : 0) + "}";
    return {result(record), nullptr, 0};
  }
  if (is({"has", "hastimer", "has_timer"})) {
    return {result(boolText(timer.has_value())), nullptr, 0};
  }
  if (is({"cancel", "canceltimer", "cancel_timer"})) {
    if (!timer) return {failure("TimerNotFound", ""), nullptr, 1};
    timer.reset();
    return {kSuccess, "TimerRemoved", 1};
  }
  if (!is({"create", "createtimer", "create_timer"})) {
    return {failure("UnknownCommand", "unknown command " + hushmere::fuzz::QuoteWord(w[0])), nullptr, 1};
  }
  if (w.size() < 2 || w.size() > 4) {
    return {failure("InvalidArguments", "usage: create <fireInSeconds> [waitForTrackFinish] [maxWaitSeconds]"), nullptr,
            1};
  }
  std::optional<int64_t> seconds = integer(w[1]);
  if (!seconds) return {failure("InvalidArguments", "fireInSeconds must be an integer"), nullptr, 1};
  std::optional<bool> wait = w.size() >= 3 ? boolean(w[2]) : std::optional<bool>(false);
  if (!wait) return {failure("InvalidArguments", "waitForTrackFinish must be a boolean"), nullptr, 1};
  std::optional<int64_t> maxWait = w.size() == 4 ? integer(w[3]) : std::optional<int64_t>(0);
  if (!maxWait) return {failure("InvalidArguments", "maxWaitSeconds must be an integer"), nullptr, 1};
  if (timer) return {failure("TimerAlreadyExists", ""), nullptr, 1};
  if (*seconds < 0) return {failure("NegativeWaitTime", ""), nullptr, 1};
  timer =
      Timer{std::min(hushmere::fuzz::kFixedUnixSeconds + std::min<int64_t>(*seconds, kLastUnixSecond), kLastUnixSecond),
            *wait, std::clamp<int64_t>(*maxWait, 0, kLastUnixSecond)};
  return {kSuccess, "TimerConfigured", 1};
}

// Checks one reply as a client and a log reader see it, and against the
// answer the rules give. Returns the expected response.
std::string checkReply(std::string_view line, const Reply& r, std::optional<Timer>& timer) {
  requireOneLine(r.line, "response is one line");
  for (char c : r.line) require(c != '<' && c != '>' && c != '&', "no raw < > & in a response", r.line);
  for (const std::string& e : r.events) requireOneLine(e, "event is one line");
  for (const std::string& l : r.logs) requireOneLine(l, "log record is one line");

  // The expected line is valid JSON by construction: equal means valid.
  Expected want = reference(line, timer);
  require(r.line == want.line, "response as the rules give it",
          std::string(line) + "\n  got  " + r.line + "  want " + want.line);
  std::vector<std::string> events;
  if (want.event) events.push_back(std::string("{\"event\":\"") + want.event + "\"}\n");
  require(r.events == events, "the events the command causes", std::string(line) + "\n  " + r.line);
  require(r.logs.size() == want.logs, "one log record for a change or a refusal, none for a query",
          std::string(line) + "\n  " + r.line);
  return std::move(want.line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream = expand(data, size);
  Rng rng{hash(std::string_view(reinterpret_cast<const char*>(data), size))};

  hushmere::fuzz::Framed framed = hushmere::fuzz::FrameLines(stream, readSizes(rng, stream.size()));
  hushmere::fuzz::Framed want = referenceFrames(stream);
  require(framed.tooLong == want.tooLong && framed.lines == want.lines, "framing cuts the stream as specified",
          stream.substr(0, 200));

  auto target = hushmere::fuzz::NewCommandTarget();
  auto twin = hushmere::fuzz::NewCommandTarget();
  std::optional<Timer> timer;
  std::optional<Timer> twinTimer;
  for (const std::string& line : framed.lines) {
    // Lines this long are there for the framing; answering them costs much
    // and reaches nothing that a short line does not.
    if (line.size() > kMaxAnsweredLine) continue;
    size_t begin = 0;
    size_t end = 0;
    firstWord(line, &begin, &end);
    const std::string word = line.substr(begin, end - begin);
    // The settings and per-timer commands have their own tables of cases;
    // the rules here model the timer commands of both front-ends only.
    if (g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) {
      gchar* lower = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
      const std::string_view w(lower);
      const bool unmodelled = w == "arm" || w == "status" || w == "reload";
      g_free(lower);
      if (unmodelled) continue;
    }
    const std::string other = recase(word, rng);
    const std::string twinLine = line.substr(0, begin) + other + line.substr(end);

    Reply a = target->Answer(line);
    Reply b = twin->Answer(twinLine);
    checkReply(line, a, timer);
    checkReply(twinLine, b, twinTimer);

    // A command word in other letter case is the same command. An unknown
    // word is quoted as it was written, so only the message differs.
    static const std::string unknown = kFailure + "UnknownCommand\"";
    if (a.line.rfind(unknown, 0) == 0) {
      require(b.line.rfind(unknown, 0) == 0, "letter case of an unknown command word",
              line + "\n" + twinLine + "\n" + b.line);
    } else {
      require(a.line == b.line, "letter case of the command word changes nothing",
              line + "\n" + twinLine + "\n" + a.line + b.line);
    }
    require(a.events == b.events, "letter case of the command word changes no event", line);
  }
  return 0;
}
