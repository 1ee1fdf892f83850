// The command protocol: a line in, one JSON line out, through the real timer
// operations over an in-memory engine with a fixed clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/operations.h"
#include "app/socket/commands.h"
#include "support/fake_timer.h"
#include "wire/json.h"
#include "support/log_capture.h"

namespace hushmere::testing {
namespace {

using wire::EncodeJsonLine;
using wire::ToJson;

// The "get" answer when no timer is armed: exists is false and every other field is zero or false,
// which is what rows expect after a refused create.
const std::string kNoTimer =
    R"({"ok":true,"result":{"exists":false,"fireAtUnix":0,"createdAtUnix":0,"waitForTrackFinish":false,"maxWaitSeconds":0}})";

// Builds the full InvalidArguments answer by pasting message in unchanged, so callers must pass it
// already in its escaped JSON form, as the usage text below does.
std::string invalid(const std::string& message) {
  return R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.InvalidArguments","message":")" + message + R"("}})";
}

// Builds the "get" answer for an armed timer under the fixed clock: timerJson(600, true, 90) gives
// fireAtUnix 1700000600, createdAtUnix 1700000000, waitForTrackFinish true and maxWaitSeconds 90.
std::string timerJson(int64_t fireIn, bool wait, int64_t maxWait) {
  return R"({"ok":true,"result":{"exists":true,"fireAtUnix":)" + std::to_string(1'700'000'000 + fireIn) +
         R"(,"createdAtUnix":1700000000,"waitForTrackFinish":)" + (wait ? "true" : "false") +
         R"(,"maxWaitSeconds":)" + std::to_string(maxWait) + "}}";
}

// Drives handleCommand directly, without a socket, and compares each encoded answer as a whole
// string, so field order and escaping are checked along with the values.
class ProtocolTest : public ::testing::Test {
 protected:
  // The response line exactly as the server writes it, without its line feed.
  std::string Answer(const std::string& line) {
    // Encodes the answer the way the server frames it, then checks for and drops the trailing line
    // feed so that rows can hold bare JSON.
    std::string json = EncodeJsonLine(ToJson(app::handleCommand(*ops, *logs.Logger(), line)));
    EXPECT_EQ(json.back(), '\n');
    json.pop_back();
    return json;
  }

  // A fresh engine with no timer, and the socket's operations on it.
  void Reset() {
    // Drops the previous operations before a new engine is built, so no timer or state carries
    // from one row to the next.
    ops.reset();
    engine = std::make_shared<FakeTimer>(FixedNow);
    // The Outbox shares the same engine as the operations; app::kSocketWords is the word set the
    // socket front-end uses, which is what lets the aliases in the rows resolve.
    ops = std::make_unique<app::Operations>(logs.Logger(), engine, std::make_shared<app::Outbox>(engine), FixedNow,
                                            app::kSocketWords);
  }

  // Holds every record written by handleCommand and the operations, so a row can check the log
  // line its command produces.
  LogCapture logs;
  std::shared_ptr<FakeTimer> engine;
  std::unique_ptr<app::Operations> ops;
  // Each test starts from a fresh engine; a row that needs its own isolation calls Reset itself.
  void SetUp() override { Reset(); }
};

// The rows run in order against one engine, so state carries over: create arms the timer that GET
// reads, the second create is refused, Cancel_Timer removes it, and the final cancel finds
// nothing.
TEST_F(ProtocolTest, WorkedExchange) {
  struct Row {
    std::string line;
    std::string answer;
    std::string log;  // a record the line writes, when it writes one
  };
  const std::vector<Row> rows = {
      {"has", R"({"ok":true,"result":false})", ""},
      {"create 600 true 120", R"({"ok":true})", "INFO Timer created from socket fire_at="},
      {"GET",
       R"({"ok":true,"result":{"exists":true,"fireAtUnix":1700000600,"createdAtUnix":1700000000,"waitForTrackFinish":true,"maxWaitSeconds":120}})",
       ""},
      {"create 30", R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerAlreadyExists"}})",
       "WARN Failed to create timer from socket fire_in_seconds=30 wait_for_track_finish=false max_wait_seconds=0 "
       "error=\"timer already exists\""},
      {"frobnicate now",
       R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.UnknownCommand","message":"unknown command \"frobnicate\""}})",
       R"(WARN Rejected socket command error=UnknownCommand message="unknown command \"frobnicate\"")"},
      {"create ten", invalid("fireInSeconds must be an integer"),
       R"(WARN Rejected socket command error=InvalidArguments message="fireInSeconds must be an integer")"},
      {"", R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.EmptyCommand","message":"command cannot be empty"}})",
       R"(WARN Rejected socket command error=EmptyCommand message="command cannot be empty")"},
      {"Cancel_Timer", R"({"ok":true})", "INFO Timer cancelled from socket"},
      {"cancel", R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerNotFound"}})",
       R"(WARN Failed to cancel timer from socket error="timer not found")"},
  };
  for (const Row& row : rows) {
    logs.Clear();
    // Cleared first so that records holds only this line's output.
    EXPECT_EQ(Answer(row.line), row.answer) << "line: " << row.line;
    std::vector<std::string> records = logs.Records();
    if (row.log.empty()) {
      // gtest evaluates a streamed message only when the check fails, which is when records is
      // non-empty, so front() always has a record to read.
      EXPECT_TRUE(records.empty()) << "line: " << row.line << " logged " << records.front();
    } else {
      ASSERT_EQ(records.size(), 1u) << "line: " << row.line;
      // rfind(row.log, 0) == 0 means the record starts with row.log, so a row such as the create
      // can leave the fire_at value open.
      EXPECT_EQ(records[0].rfind(row.log, 0), 0u) << "line: " << row.line << "\n  got: " << records[0];
    }
  }
}

// Each row starts with no timer (or one armed by "create 600" when armed),
// sends one line, and checks the answer and, when given, the armed timer.
TEST_F(ProtocolTest, EdgeCases) {
  struct Row {
    const char* name;
    std::string line;
    std::string answer;
    std::string timerAfter = "";  // the answer to "get" afterwards, when checked
    bool armed = false;
  };
  // A shared prefix: each row appends its own quoted message and the closing braces.
  const std::string unknown = R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.UnknownCommand","message":)";
  const std::string empty =
      R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.EmptyCommand","message":"command cannot be empty"}})";
  const std::string usage = invalid("usage: create \\u003cfireInSeconds\\u003e [waitForTrackFinish] [maxWaitSeconds]");
  // Parser refusals answer InvalidArguments and arm nothing, whereas values that parse, such as -5
  // or int64 min, reach the engine and come back as NegativeWaitTime; a negative maximum such as
  // -1 is accepted and read back as 0.
  const std::vector<Row> rows = {
      {"spaces and tabs only", " \t  \t", empty},
      {"vertical tab, form feed and NEL only", "\v\f\xc2\x85", empty},
      {"upper-case alias", "GET", kNoTimer},
      {"mixed-case alias with underscore", "Get_Timer", kNoTimer},
      {"alias with ignored words", "gettimer now please", kNoTimer},
      {"has aliases", "HasTimer", R"({"ok":true,"result":false})"},
      {"has_timer while armed", "has_timer", R"({"ok":true,"result":true})", "", true},
      {"create alias, surrounding space", "  CreateTimer\t600  ", R"({"ok":true})", timerJson(600, false, 0)},
      {"create_timer with all arguments", "create_timer 600 1 90", R"({"ok":true})", timerJson(600, true, 90)},
      {"carriage return is white space", "create 600\r", R"({"ok":true})", timerJson(600, false, 0)},
      {"plus sign", "create +60", R"({"ok":true})", timerJson(60, false, 0)},
      {"fraction", "create 60.5", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"exponent", "create 1e3", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"hex prefix", "create 0x10", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"digit separator", "create 1_000", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"sign alone", "create -", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"two signs", "create +-5", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"non-ASCII digits", "create \xd9\xa3", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"twenty nines", "create 99999999999999999999", invalid("fireInSeconds must be an integer"), kNoTimer},
      {"just below int64 min", "create 600 true -9223372036854775809", invalid("maxWaitSeconds must be an integer"),
       kNoTimer},
      {"int64 min reaches the engine", "create -9223372036854775808",
       R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.NegativeWaitTime"}})", kNoTimer},
      {"yes is no boolean", "create 600 yes", invalid("waitForTrackFinish must be a boolean"), kNoTimer},
      {"arguments keep their case", "create 600 tRUE", invalid("waitForTrackFinish must be a boolean"), kNoTimer},
      {"TRUE and a negative maximum", "create 600 TRUE -1", R"({"ok":true})", timerJson(600, true, 0)},
      {"F and zero maximum", "create 600 F 0", R"({"ok":true})", timerJson(600, false, 0)},
      {"maximum not an integer", "create 600 true 1.5", invalid("maxWaitSeconds must be an integer"), kNoTimer},
      {"too many words", "create 600 true 30 extra", usage, kNoTimer},
      {"bare create", "create", usage, kNoTimer},
      {"negative delay reaches the engine", "create -5",
       R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.NegativeWaitTime"}})", kNoTimer},
      {"html characters escaped", "a<b>&c", unknown + R"("unknown command \"a\u003cb\u003e\u0026c\""}})"},
      {"quote and backslash in the word", R"(x"y\z)", unknown + R"("unknown command \"x\\\"y\\\\z\""}})"},
      {"no-break space between words", "has\xc2\xa0now", R"({"ok":true,"result":false})"},
      {"ideographic space between words", "has\xe3\x80\x80now", R"({"ok":true,"result":false})"},
      {"zero-width space is no white space", "has\xe2\x80\x8bnow", unknown + R"("unknown command \"has\\u200bnow\""}})"},
      {"invalid UTF-8 in the command word", "g\xff\xfet", unknown + R"("unknown command \"g\\xff\\xfet\""}})"},
      {"word as written in the message", "FROB", unknown + R"("unknown command \"FROB\""}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a new engine, so a timer armed in one row cannot change another row's answer.
    Reset();
    if (row.armed) {
      ASSERT_EQ(Answer("create 600"), R"({"ok":true})");
    }
    EXPECT_EQ(Answer(row.line), row.answer);
    // A row with an empty timerAfter skips the follow-up get.
    if (!row.timerAfter.empty()) {
      EXPECT_EQ(Answer("get"), row.timerAfter);
    }
  }
}

// waitForTrackFinish takes exactly twelve spellings, with their case as
// written; every other word, however close, is refused and arms nothing.
TEST_F(ProtocolTest, WaitForTrackFinishSpellings) {
  const struct {
    const char* word;
    bool value;
  } accepted[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  // Each spelling runs on a fresh engine with maxWaitSeconds 45 and is read back through get, so
  // the parsed value is checked as well as its acceptance.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.word);
    Reset();
    EXPECT_EQ(Answer(std::string("create 600 ") + c.word + " 45"), R"({"ok":true})");
    EXPECT_EQ(Answer("get"), timerJson(600, c.value, 45));
  }

  // Other letter cases, other yes/no words, numbers other than 0 and 1, near
  // misses, and look-alikes outside ASCII (a fullwidth T, a dotless i).
  const char* const rejected[] = {"tRUE", "TRue",  "fALSE", "FalsE", "yes",    "no",       "on", "off",
                                  "y",    "n",     "2",     "-1",    "+1",     "01",       "00", "1.0",
                                  "tru",  "truee", "ture",  "fa",    "\uFF34", "tr\u0131e"};
  // Only the boolean word is given here; the answer must be the boolean error, and get must still
  // show no timer.
  for (const char* word : rejected) {
    SCOPED_TRACE(word);
    Reset();
    EXPECT_EQ(Answer(std::string("create 600 ") + word), invalid("waitForTrackFinish must be a boolean"));
    EXPECT_EQ(Answer("get"), kNoTimer);
  }
}

TEST_F(ProtocolTest, EngineFailureIsInternalWithItsMessageAndNotARejection) {
  // The fake engine fails its next create with a message that contains <, > and &.
  engine->FailCreateWith(base::Error::New("clock <broken> & gone"));
  EXPECT_EQ(Answer("create 600"),
            R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.Internal","message":"clock \u003cbroken\u003e \u0026 gone"}})");
  // It is logged as a failed create rather than a rejected command: there is no Rejected record
  // and exactly one create-failure warning.
  EXPECT_TRUE(logs.RecordsWith("Rejected socket command").empty());
  EXPECT_EQ(logs.RecordsWith("WARN Failed to create timer from socket").size(), 1u);
}

}  // namespace
}  // namespace hushmere::testing
