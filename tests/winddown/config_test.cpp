// The wind-down settings as read from the environment.
#include "winddown/config.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"

namespace hushmere::winddown {
namespace {

// The table pins the accepted form: digits only, 0 to 86400 inclusive, with leading zeros allowed
// ("0030" reads as 30 s). A fraction, a sign, a space, a unit suffix, the empty string and a
// number too large for 64 bits are all refused.
TEST(WindDownConfigTest, AcceptsWholeSecondsFromZeroToOneDay) {
  struct Case {
    std::string value;
    bool ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"0", true, 0},      {"5", true, 5},   {"86400", true, 86400}, {"0030", true, 30},
      {"86401", false, 0}, {"-1", false, 0}, {"1.5", false, 0},      {"", false, 0},
      {" 5", false, 0},    {"5s", false, 0}, {"abc", false, 0},      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    auto [seconds, err] = ParseSeconds(kFadeVariable, c.value);
    EXPECT_EQ(!err, c.ok) << "value " << c.value;
    if (c.ok) {
      EXPECT_EQ(seconds, base::Seconds(c.seconds)) << "value " << c.value;
    } else {
      // The start-up ERROR line must name the variable and the value.
      EXPECT_NE(err.Message().find(kFadeVariable), std::string::npos) << err.Message();
      // The value is expected in double quotes, so "5s" must appear as "\"5s\"" in the message.
      EXPECT_NE(err.Message().find("\"" + c.value + "\""), std::string::npos) << err.Message();
    }
  }
}

TEST(WindDownConfigTest, ReadsTheThreeVariablesUnsetMeaningOff) {
  {
    // ScopedEnv sets each variable for this block, and a nullopt entry unsets it.
    testing::ScopedEnv env({{kFadeVariable, "30"}, {kWarnVariable, std::nullopt}, {kRearmVariable, "600"}});
    auto [config, err] = ReadConfig();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(config.fade, base::Seconds(30));
    // An unset variable reads as zero rather than as an error.
    EXPECT_EQ(config.warn, base::Duration::zero());
    EXPECT_EQ(config.rearm, base::Seconds(600));
    EXPECT_TRUE(config.Enabled());
  }
  {
    testing::ScopedEnv env({{kFadeVariable, std::nullopt}, {kWarnVariable, "0"}, {kRearmVariable, std::nullopt}});
    auto [config, err] = ReadConfig();
    ASSERT_FALSE(err) << err.Message();
    // All three unset or zero, so nothing is enabled.
    EXPECT_FALSE(config.Enabled());
  }
  {
    testing::ScopedEnv env({{kFadeVariable, "10"}, {kWarnVariable, "ten"}, {kRearmVariable, std::nullopt}});
    auto [config, err] = ReadConfig();
    ASSERT_TRUE(err);
    // One bad variable fails the whole read, and the message starts with that variable's name and
    // ": want".
    EXPECT_NE(err.Message().find(std::string(kWarnVariable) + ": want"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace hushmere::winddown
