// Property reads against a fake player on a private bus: the kinds each typed
// read accepts, the deadline, error replies and malformed replies. The reads
// complete on the default main context, which the test thread runs.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>

#include "media/properties.h"
#include "support/fake_player.h"
#include "support/loop.h"
#include "support/private_bus.h"

namespace hushmere::media {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayer;
using testing::PrivateBus;
using testing::PumpUntil;

// The MPRIS player interface; full property names below are this plus "." plus the property.
constexpr const char* kIface = "org.mpris.MediaPlayer2.Player";

// Builds a value from GVariant text, e.g. "int64 5" or "{'a': <1>}".
GVariant* parsed(const char* text) { return g_variant_new_parsed(text, nullptr); }

// One read, with the loop run until it completed.
base::Result<bus::Variant> readRaw(const bus::RemoteObject& object, std::string_view fullName,
                                   bus::Timeout timeout = kPropertyTimeout) {
  // Filled by the callback once the loop delivers the reply.
  std::optional<base::Result<bus::Variant>> out;
  bus::CallSet calls;
  getPropertyWithTimeout(calls, object, fullName, timeout, [&](base::Result<bus::Variant> r) { out = std::move(r); });
  // Results must only arrive through the main loop, never synchronously from inside
  // getPropertyWithTimeout.
  EXPECT_FALSE(out.has_value()) << "a read never completes from within the call";
  EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
  // A pump that gives up yields an explicit error rather than an empty optional.
  return out ? std::move(*out) : base::Result<bus::Variant>{nullptr, base::Error::New("no answer")};
}

// The typed counterpart of readRaw; on a pump timeout it returns T{} with an error, the same zero
// value a failed read carries.
template <typename T>
base::Result<T> readTyped(const bus::RemoteObject& object, std::string_view fullName,
                          bus::Timeout timeout = kPropertyTimeout) {
  std::optional<base::Result<T>> out;
  bus::CallSet calls;
  getProperty<T>(calls, object, fullName, timeout, [&](base::Result<T> r) { out = std::move(r); });
  EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
  return out ? std::move(*out) : base::Result<T>{T{}, base::Error::New("no answer")};
}

// Member order matters: the connection is opened to the bus's address, and object_ points at the
// fake player's bus name on the standard MPRIS object path.
class PropertyReadTest : public ::testing::Test {
 protected:
  PrivateBus bus_;
  testing::TestLoop loop_;
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  FakePlayer player_{bus_, "props"};
  bus::RemoteObject object_{conn_, player_.BusName(), "/org/mpris/MediaPlayer2"};
};

// Selects which typed getter typedRead calls.
enum class Read { String, Bool, Int64, Float64 };

// Runs the typed read of kind `read` and gives its value as text, or its
// error message prefixed with "error: ".
std::string typedRead(const bus::RemoteObject& object, const std::string& fullName, Read read) {
  // Generic over the result type, so the same error-or-format rule serves all four kinds.
  auto text = [](auto result, auto format) {
    return result.err ? "error: " + result.err.Message() : format(result.value);
  };
  switch (read) {
    case Read::String:
      return text(readTyped<std::string>(object, fullName), [](const std::string& s) { return "'" + s + "'"; });
    case Read::Bool:
      return text(readTyped<bool>(object, fullName), [](bool b) { return std::string(b ? "true" : "false"); });
    case Read::Int64:
      return text(readTyped<int64_t>(object, fullName), [](int64_t i) { return std::to_string(i); });
    case Read::Float64:
      return text(readTyped<double>(object, fullName), [](double d) {
        std::ostringstream os;
        os << d;
        return os.str();
      });
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// The int64 read widens int16, int32 and int64 and rejects everything else: unsigned kinds,
// doubles, strings and nested variants. The float64, string and bool reads accept only their exact
// kind, and the error names the kind found.
TEST_F(PropertyReadTest, TypedReadsAcceptExactlyTheirKinds) {
  struct Case {
    const char* property;
    const char* value;  // GVariant text
    Read read;
    std::string want;
  };
  // Shared error prefixes; each case adds the kind the player sent, e.g. "uint64, expected int64".
  const std::string pos = "error: property org.mpris.MediaPlayer2.Player.Position has type ";
  const std::string rate = "error: property org.mpris.MediaPlayer2.Player.Rate has type ";
  const std::string status = "error: property org.mpris.MediaPlayer2.Player.PlaybackStatus has type ";
  const std::string canPause = "error: property org.mpris.MediaPlayer2.Player.CanPause has type ";
  const Case cases[] = {
      {"Position", "int64 9223372036854775807", Read::Int64, "9223372036854775807"},
      {"Position", "int64 -42", Read::Int64, "-42"},
      {"Position", "int32 -5", Read::Int64, "-5"},
      {"Position", "int32 -2147483648", Read::Int64, "-2147483648"},
      {"Position", "int16 -7", Read::Int64, "-7"},
      {"Position", "uint64 5", Read::Int64, pos + "uint64, expected int64"},
      {"Position", "uint32 5", Read::Int64, pos + "uint32, expected int64"},
      {"Position", "uint16 5", Read::Int64, pos + "uint16, expected int64"},
      {"Position", "byte 5", Read::Int64, pos + "uint8, expected int64"},
      {"Position", "5.0", Read::Int64, pos + "float64, expected int64"},
      {"Position", "'5'", Read::Int64, pos + "string, expected int64"},
      {"Position", "<int64 5>", Read::Int64, pos + "Variant, expected int64"},
      {"Rate", "1.5", Read::Float64, "1.5"},
      {"Rate", "-1.0", Read::Float64, "-1"},
      {"Rate", "int32 1", Read::Float64, rate + "int32, expected float64"},
      {"Rate", "int64 1", Read::Float64, rate + "int64, expected float64"},
      {"PlaybackStatus", "'Playing'", Read::String, "'Playing'"},
      {"PlaybackStatus", "''", Read::String, "''"},
      {"PlaybackStatus", "objectpath '/Playing'", Read::String, status + "ObjectPath, expected string"},
      {"PlaybackStatus", "signature 's'", Read::String, status + "Signature, expected string"},
      {"PlaybackStatus", "<'Playing'>", Read::String, status + "Variant, expected string"},
      {"PlaybackStatus", "['Playing']", Read::String, status + "[]string, expected string"},
      {"CanPause", "true", Read::Bool, "true"},
      {"CanPause", "false", Read::Bool, "false"},
      {"CanPause", "'true'", Read::Bool, canPause + "string, expected bool"},
      {"CanPause", "int32 1", Read::Bool, canPause + "int32, expected bool"},
      {"CanPause", "@a{sv} {}", Read::Bool, canPause + "map[string]Variant, expected bool"},
  };
  // Each case replaces the property on the player, then reads it back with the chosen kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + c.value);
    player_.Set(c.property, parsed(c.value));
    EXPECT_EQ(typedRead(object_, std::string(kIface) + "." + c.property, c.read), c.want);
  }
}

// On a failed typed read the value is the type's zero: 0, "" and 0.0.
TEST_F(PropertyReadTest, FailedReadGivesZeroValue) {
  player_.Set("Position", parsed("uint64 5"));
  auto [position, err] = readTyped<int64_t>(object_, "org.mpris.MediaPlayer2.Player.Position");
  EXPECT_TRUE(err);
  EXPECT_EQ(position, 0);
  player_.Set("PlaybackStatus", parsed("int32 1"));
  auto [status, statusErr] = readTyped<std::string>(object_, "org.mpris.MediaPlayer2.Player.PlaybackStatus");
  EXPECT_TRUE(statusErr);
  EXPECT_EQ(status, "");
  player_.Set("Rate", parsed("int32 3"));
  auto [rate, rateErr] = readTyped<double>(object_, "org.mpris.MediaPlayer2.Player.Rate");
  EXPECT_TRUE(rateErr);
  EXPECT_EQ(rate, 0.0);
}

// The interface is everything before the last dot and the property is what follows it, and exactly
// one Get call reaches the player.
TEST_F(PropertyReadTest, FullNameIsSplitAtTheLastDot) {
  auto [canPause, err] = readTyped<bool>(object_, "org.mpris.MediaPlayer2.Player.CanPause");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(canPause);
  auto calls = player_.GetCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "org.mpris.MediaPlayer2.Player");
  EXPECT_EQ(calls[0].second, "CanPause");
}

// The reply's outer variant is unwrapped, so the content is the a{sv} dictionary itself rather
// than a variant holding it.
TEST_F(PropertyReadTest, RawReadGivesTheVariantsContent) {
  auto [metadata, err] = readRaw(object_, "org.mpris.MediaPlayer2.Player.Metadata");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(metadata);
  EXPECT_STREQ(g_variant_get_type_string(metadata.get()), "a{sv}");
}

// An error reply's text is its first string argument if there is one; otherwise it is the error
// name.
TEST_F(PropertyReadTest, ErrorReplyTextIsItsStringArgumentElseItsName) {
  struct Case {
    std::string errorName;
    std::optional<std::string> text;
    std::string cause;
  };
  // The third case shows that an empty string argument is kept as the empty text rather than
  // replaced by the name.
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.InvalidArgs", "No such property 'Position'", "No such property 'Position'"},
      {"org.mpris.Error.NotNow", std::nullopt, "org.mpris.Error.NotNow"},
      {"org.mpris.Error.Empty", std::string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorName);
    player_.SetError("Position", c.errorName, c.text);
    auto [raw, rawErr] = readRaw(object_, "org.mpris.MediaPlayer2.Player.Position");
    EXPECT_FALSE(raw);
    EXPECT_EQ(rawErr.Message(), "failed to get property Position: " + c.cause);
    auto [position, err] = readTyped<int64_t>(object_, "org.mpris.MediaPlayer2.Player.Position");
    // The typed read adds its own prefix in front of the raw read's message, so the cause appears
    // after two "failed to get property" layers.
    EXPECT_EQ(err.Message(),
              "failed to get property org.mpris.MediaPlayer2.Player.Position: failed to get property Position: " +
                  c.cause);
    // The cause stays reachable through the wrapping.
    EXPECT_EQ(err.Cause().Message(), rawErr.Message());
  }
}

// A Get on an interface the player lacks comes back as an ordinary error reply with its own text.
TEST_F(PropertyReadTest, UnknownInterfaceIsAnErrorReply) {
  auto [value, err] = readTyped<bool>(object_, "org.example.Other.CanPause");
  EXPECT_EQ(err.Message(),
            "failed to get property org.example.Other.CanPause: failed to get property CanPause: "
            "No such interface 'org.example.Other'");
}

// A Get reply must have signature (v); two variants, a bare int64 and an empty tuple all fail to
// decode.
TEST_F(PropertyReadTest, ReplyBodyThatIsNotOneVariantFailsToDecode) {
  struct Case {
    const char* body;
    const char* signature;
  };
  const Case cases[] = {{"(<int64 1>, <int64 2>)", "(vv)"}, {"(int64 1,)", "(x)"}, {"()", "()"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    player_.SetRawReply("Position", parsed(c.body));
    auto [raw, rawErr] = readRaw(object_, "org.mpris.MediaPlayer2.Player.Position");
    EXPECT_FALSE(raw);
    const std::string decode = std::string("failed to decode property org.mpris.MediaPlayer2.Player.Position: ") +
                               "reply has signature " + c.signature + ", expected (v)";
    EXPECT_EQ(rawErr.Message(), decode);
    auto [position, err] = readTyped<int64_t>(object_, "org.mpris.MediaPlayer2.Player.Position");
    EXPECT_EQ(position, 0);
    // Here the typed read wraps the decode error directly, without the "failed to get property
    // Position" layer an error reply gets.
    EXPECT_EQ(err.Message(), "failed to get property org.mpris.MediaPlayer2.Player.Position: " + decode);
  }
}

TEST_F(PropertyReadTest, NameNotOnTheBusFails) {
  bus::RemoteObject gone{conn_, "org.mpris.MediaPlayer2.nobody", "/org/mpris/MediaPlayer2"};
  auto [value, err] = readTyped<std::string>(gone, "org.mpris.MediaPlayer2.Player.PlaybackStatus");
  // rfind(prefix, 0) == 0 is a starts-with test on the message.
  EXPECT_EQ(err.Message().rfind("failed to get property org.mpris.MediaPlayer2.Player.PlaybackStatus: "
                                "failed to get property PlaybackStatus: ",
                                0),
            0u)
      << err.Message();
  // The bus's own error text names the missing service.
  EXPECT_NE(err.Message().find("org.mpris.MediaPlayer2.nobody"), std::string::npos) << err.Message();
}

// A read on a closed connection fails at once with that message.
TEST_F(PropertyReadTest, ClosedConnectionFails) {
  conn_->Close();
  auto [value, err] = readRaw(object_, "org.mpris.MediaPlayer2.Player.Rate");
  EXPECT_FALSE(value);
  EXPECT_EQ(err.Message(), "failed to get property Rate: the connection is closed");
}

// The first read gives up after 200 ms while the reply is delayed by 1500 ms.
TEST_F(PropertyReadTest, ReplyAfterTheDeadlineIsTooLate) {
  player_.Set("Position", parsed("int64 6"));
  player_.SetDelay("Position", 1500ms);
  auto [position, err] = readTyped<int64_t>(object_, "org.mpris.MediaPlayer2.Player.Position", 200ms);
  EXPECT_EQ(err.Message(),
            "failed to get property org.mpris.MediaPlayer2.Player.Position: failed to get property Position: "
            "Method call timed out");
  EXPECT_EQ(position, 0);

  // The late reply for the first call must not be taken for the next one,
  // which is still waiting when it arrives.
  player_.Set("Position", parsed("int64 7"));
  // The second call starts about 0.2 s in, and the stale reply lands at about 1.5 s while this
  // call still waits for its own reply at about 2.7 s; only a reply matched to its own call gives
  // 7 rather than 6.
  player_.SetDelay("Position", 2500ms);
  auto [again, againErr] = readTyped<int64_t>(object_, "org.mpris.MediaPlayer2.Player.Position", 10s);
  ASSERT_FALSE(againErr) << againErr.Message();
  EXPECT_EQ(again, 7);
}

// Only signed integers are widened; unsigned ones (a byte shown as 0xff), handles, doubles,
// strings, nested variants and a missing value are all rejected, and every rejection carries 0.
TEST(AnyToInt64, WidensSignedIntegersOnly) {
  struct Case {
    const char* value;  // GVariant text; null for a missing value
    std::string want;
  };
  const Case cases[] = {
      {"int16 32767", "32767"},
      {"int16 -1", "-1"},
      {"int16 -32768", "-32768"},
      {"int32 -2147483648", "-2147483648"},
      {"int64 -9223372036854775808", "-9223372036854775808"},
      {"uint64 1000", "error: value 1000 is not an integer, the type is uint64"},
      {"uint32 7", "error: value 7 is not an integer, the type is uint32"},
      {"uint16 7", "error: value 7 is not an integer, the type is uint16"},
      {"byte 255", "error: value 0xff is not an integer, the type is uint8"},
      {"handle 3", "error: value 3 is not an integer, the type is UnixFD"},
      {"1.5", "error: value 1.5 is not an integer, the type is float64"},
      {"'12'", "error: value '12' is not an integer, the type is string"},
      {"<int32 1>", "error: value <1> is not an integer, the type is Variant"},
      {nullptr, "error: value <nil> is not an integer, the type is <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "null");
    // A null case passes a null variant to exercise the missing-value path.
    bus::Variant v = c.value ? bus::AdoptVariant(parsed(c.value)) : nullptr;
    auto [n, err] = anyToInt64(v.get());
    EXPECT_EQ(err ? "error: " + err.Message() : std::to_string(n), c.want);
    if (err) {
      EXPECT_EQ(n, 0);
    }
  }
}

}  // namespace
}  // namespace hushmere::media
