// The socket command line from bytes to answer: the client's stream is cut into
// lines, each line runs on a real engine, and the answer is checked as a client
// and a log reader would see it. A twin engine gets the same lines with the
// command word in other letter case and must answer the same.
//
// Input: the bytes a client sends. One escape makes long lines reachable:
// 0x1A followed by two bytes hi, lo stands for hi*256+lo bytes 'x'. How the
// stream is split into reads, and how the twin's command words are re-cased,
// follow from a hash of the input.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "command_target.h"

namespace {

using hushmere::fuzz::Reply;
using Json = nlohmann::ordered_json;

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
    if (data[i] == 0x1A && i + 2 < size) {
      out.append(static_cast<size_t>(data[i + 1]) << 8 | data[i + 2], 'x');
      i += 2;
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

bool hasKeys(const Json& j, std::initializer_list<const char*> required, std::initializer_list<const char*> order) {
  for (const char* k : required) {
    if (!j.contains(k)) return false;
  }
  // Members in the given order, none other.
  auto want = order.begin();
  for (auto it = j.begin(); it != j.end(); ++it) {
    while (want != order.end() && it.key() != *want) ++want;
    if (want == order.end()) return false;
    ++want;
  }
  return true;
}

struct Model {
  bool armed = false;
};

// Checks one reply on its own and against the engine state it implies.
// Returns the parsed response.
Json checkReply(const Reply& r, Model& m) {
  requireOneLine(r.line, "response is one line");
  for (char c : r.line) require(c != '<' && c != '>' && c != '&', "no raw < > & in a response", r.line);
  Json j = Json::parse(r.line, nullptr, false);
  require(!j.is_discarded() && j.is_object(), "response is a JSON object", r.line);
  require(hasKeys(j, {"ok"}, {"ok", "result", "error"}), "response members", r.line);
  require(j["ok"].is_boolean(), "ok is a boolean", r.line);
  const bool ok = j["ok"].get<bool>();
  require(ok != j.contains("error"), "error exactly when not ok", r.line);
  require(ok || !j.contains("result"), "no result when not ok", r.line);

  for (const std::string& e : r.events) requireOneLine(e, "event is one line");
  for (const std::string& l : r.logs) requireOneLine(l, "log record is one line");

  auto oneEvent = [&](const char* name) {
    return r.events.size() == 1 && r.events[0] == std::string("{\"event\":\"") + name + "\"}\n";
  };
  if (!ok) {
    const Json& e = j["error"];
    require(e.is_object() && hasKeys(e, {"name"}, {"name", "message"}), "error members", r.line);
    require(e["name"].is_string(), "error name is a string", r.line);
    const std::string name = e["name"].get<std::string>();
    const bool hasMessage = e.contains("message");
    if (hasMessage) {
      require(e["message"].is_string() && !e["message"].get<std::string>().empty(), "message is a non-empty string",
              r.line);
    }
    require(r.events.empty(), "a refused command causes no event", r.line);
    require(r.logs.size() == 1, "a refused command writes one log record", r.line);
    if (name == kPrefix + "TimerAlreadyExists") {
      require(m.armed && !hasMessage, "TimerAlreadyExists only with a timer, no message", r.line);
    } else if (name == kPrefix + "TimerNotFound" || name == kPrefix + "NegativeWaitTime") {
      require(!m.armed && !hasMessage, "TimerNotFound/NegativeWaitTime only without a timer, no message", r.line);
    } else if (name == kPrefix + "EmptyCommand") {
      require(e["message"] == "command cannot be empty", "EmptyCommand message", r.line);
    } else if (name == kPrefix + "UnknownCommand") {
      require(e["message"].get<std::string>().rfind("unknown command \"", 0) == 0, "UnknownCommand message",
              r.line);
    } else if (name == kPrefix + "InvalidArguments") {
      const std::string msg = e["message"].get<std::string>();
      require(msg == "usage: create <fireInSeconds> [waitForTrackFinish] [maxWaitSeconds]" ||
                  msg == "fireInSeconds must be an integer" || msg == "waitForTrackFinish must be a boolean" ||
                  msg == "maxWaitSeconds must be an integer",
              "InvalidArguments message", r.line);
    } else {
      fail("known error name (the engine here never fails inside)", r.line);
    }
    return j;
  }
  if (!j.contains("result")) {
    // create or cancel: exactly one event, which moves the state.
    require(r.logs.size() == 1, "a create or cancel writes one log record", r.line);
    if (m.armed) {
      require(oneEvent("TimerRemoved"), "a cancel removes the timer once", r.line);
    } else {
      require(oneEvent("TimerConfigured"), "a create arms the timer once", r.line);
    }
    m.armed = !m.armed;
    return j;
  }
  require(r.events.empty() && r.logs.empty(), "a query causes no event and no log record", r.line);
  const Json& res = j["result"];
  if (res.is_boolean()) {
    require(res.get<bool>() == m.armed, "has answers whether a timer is armed", r.line);
    return j;
  }
  require(res.is_object() &&
              hasKeys(res, {"exists", "fireAtUnix", "createdAtUnix", "waitForTrackFinish", "maxWaitSeconds"},
                      {"exists", "fireAtUnix", "createdAtUnix", "waitForTrackFinish", "maxWaitSeconds"}),
          "get gives the whole record", r.line);
  require(res["exists"].is_boolean() && res["waitForTrackFinish"].is_boolean() &&
              res["fireAtUnix"].is_number_integer() && res["createdAtUnix"].is_number_integer() &&
              res["maxWaitSeconds"].is_number_integer(),
          "record member kinds", r.line);
  require(res["exists"].get<bool>() == m.armed, "get answers whether a timer is armed", r.line);
  if (m.armed) {
    require(res["createdAtUnix"].get<int64_t>() == hushmere::fuzz::kFixedUnixSeconds &&
                res["fireAtUnix"].get<int64_t>() >= res["createdAtUnix"].get<int64_t>() &&
                res["maxWaitSeconds"].get<int64_t>() >= 0,
            "an armed record is created now and fires no earlier", r.line);
  } else {
    require(res == Json::parse(R"({"exists":false,"fireAtUnix":0,"createdAtUnix":0,)"
                               R"("waitForTrackFinish":false,"maxWaitSeconds":0})"),
            "no timer gives the all-zero record", r.line);
  }
  return j;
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
  Model model;
  Model twinModel;
  for (const std::string& line : framed.lines) {
    // Lines this long are there for the framing; answering them costs much
    // and reaches nothing that a short line does not.
    if (line.size() > kMaxAnsweredLine) continue;
    size_t begin = 0;
    size_t end = 0;
    firstWord(line, &begin, &end);
    const std::string word = line.substr(begin, end - begin);
    const std::string other = recase(word, rng);
    const std::string twinLine = line.substr(0, begin) + other + line.substr(end);

    Reply a = target->Answer(line);
    Reply b = twin->Answer(twinLine);
    Json ja = checkReply(a, model);
    Json jb = checkReply(b, twinModel);

    const std::string unknown = kPrefix + "UnknownCommand";
    if (!ja["ok"].get<bool>() && ja["error"]["name"] == unknown) {
      // The message quotes the word as it was written.
      require(ja["error"]["message"] == "unknown command " + hushmere::fuzz::QuoteWord(word),
              "UnknownCommand quotes the first word", a.line);
      require(!jb["ok"].get<bool>() && jb["error"]["name"] == unknown &&
                  jb["error"]["message"] == "unknown command " + hushmere::fuzz::QuoteWord(other),
              "letter case of an unknown command word", line + "\n" + twinLine + "\n" + b.line);
    } else {
      require(a.line == b.line, "letter case of the command word changes nothing",
              line + "\n" + twinLine + "\n" + a.line + b.line);
    }
    require(a.events == b.events, "letter case of the command word changes no event", line);
  }
  return 0;
}
