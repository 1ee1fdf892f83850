// The socket's JSON records as the daemon writes them and the client reads
// them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/json.h"

namespace hushmere::testing {
namespace {

using wire::EncodeJsonLine;
using wire::ToJson;

// Each response is encoded to one line, parsed and decoded again, and every field must match the
// original.
TEST(SocketJson, ResponsesReadBackAsWritten) {
  // The cases cover success with no result, a result of false that must stay distinct from an
  // absent one, an error with an empty message, and a message with angle brackets.
  const std::vector<wire::SocketResponse> responses = {
      {true, std::nullopt, std::nullopt},
      {true, wire::Json(false), std::nullopt},
      {false, std::nullopt, wire::SocketError{"quorvel.Dozewick.Error.TimerNotFound", ""}},
      {false, std::nullopt, wire::SocketError{"quorvel.Dozewick.Error.Internal", "x <y>"}},
  };
  for (const wire::SocketResponse& r : responses) {
    std::string line = EncodeJsonLine(ToJson(r));
    auto [back, err] = wire::SocketResponseFromJson(wire::Json::parse(line));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back.OK, r.OK);
    EXPECT_EQ(back.Result, r.Result) << line;
    EXPECT_EQ(back.Error, r.Error) << line;
  }
  // An event encodes as a compact object holding only its name, ended by a single line feed.
  EXPECT_EQ(EncodeJsonLine(ToJson(wire::SocketEvent{"TimerFired"})), "{\"event\":\"TimerFired\"}\n");
  // A record without "ok" must be rejected.
  EXPECT_TRUE(wire::SocketResponseFromJson(wire::Json::parse(R"({"result":1})")).err);
  // An error object holding only a message must be rejected.
  EXPECT_TRUE(wire::SocketResponseFromJson(wire::Json::parse(R"({"ok":false,"error":{"message":"m"}})")).err);
}

}  // namespace
}  // namespace hushmere::testing
