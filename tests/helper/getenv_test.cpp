/*
 * Tests the environment helpers. GetBoolEnvOrDefault treats "1" and any letter case of "true" as
 * true, and any other set value, including empty, padded or non-UTF-8 text, as false. When the
 * variable is unset it returns the caller's default. GetenvOrDefault returns any set value
 * verbatim, even an empty one, and falls back only when the variable is unset. Each case sets or
 * unsets the variable through ScopedEnv. One test places the value right against an inaccessible
 * page, to show that a truncated multi-byte value is not read beyond its terminator.
 */
#include "helper/getenv.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace hushmere::testing {
namespace {

constexpr const char* kVar = "HUSHMERE_TEST_SWITCH";

TEST(GetBoolEnvOrDefault, SwitchTable) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},       {"true", true},    {"TRUE", true},   {"True", true},  {"tRuE", true},
      {"0", false},      {"false", false},  {"no", false},    {"yes", false},  {"on", false},
      {" true", false},  {"true ", false},  {"", false},      {"2", false},    {"truee", false},
      {"\xF0", false},   {"\xC3", false},   {"tru\xC3", false},  // not UTF-8: never a true value
  };
  for (const Case& c : cases) {
    // Every row runs with both defaults. This shows that a set variable, even one with an
    // unrecognised value, never falls back to the default.
    for (bool fallback : {false, true}) {
      // Every row in this table holds a value, so dereferencing the optional here is defined.
      SCOPED_TRACE("value \"" + *c.value + "\", default " + (fallback ? "true" : "false"));
      ScopedEnv env(kVar, c.value);
      EXPECT_EQ(helper::GetBoolEnvOrDefault(kVar, fallback), c.expected);
    }
  }
}

// A value cut inside a multi-byte sequence, placed so that its terminator is
// the last byte before an unreadable page: reading past the end faults.
TEST(GetBoolEnvOrDefault, TruncatedUtf8IsNotReadPastItsEnd) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
  const std::string entry = std::string(kVar) + "=\xF0";
  // Entry plus terminator is entry.size() + 1 bytes. Starting at mem + page minus that count puts
  // the NUL on the last readable byte, so the next byte lies on the PROT_NONE page.
  char* at = static_cast<char*>(mem) + page - (entry.size() + 1);
  std::memcpy(at, entry.c_str(), entry.size() + 1);
  // putenv keeps the pointer itself, so the variable must be removed with unsetenv before the
  // mapping goes away. Otherwise the environment would point into unmapped memory.
  ASSERT_EQ(::putenv(at), 0);  // the environment points at our buffer, uncopied

  // The default is true, so a false result shows that the set but invalid value was judged, not
  // replaced by the default.
  EXPECT_FALSE(helper::GetBoolEnvOrDefault(kVar, true));

  ::unsetenv(kVar);
  ::munmap(mem, 2 * page);
}

TEST(GetBoolEnvOrDefault, UnsetGivesTheDefault) {
  ScopedEnv env(kVar, std::nullopt);
  EXPECT_TRUE(helper::GetBoolEnvOrDefault(kVar, true));
  EXPECT_FALSE(helper::GetBoolEnvOrDefault(kVar, false));
}

TEST(GetenvOrDefault, SetValueWinsEvenWhenEmpty) {
  {
    ScopedEnv env(kVar, std::nullopt);
    EXPECT_EQ(helper::GetenvOrDefault(kVar, "/fallback"), "/fallback");
  }
  {
    // An empty value still counts as set, so the fallback is not used.
    ScopedEnv env(kVar, "");
    EXPECT_EQ(helper::GetenvOrDefault(kVar, "/fallback"), "");
  }
  {
    ScopedEnv env(kVar, " /a path ");
    EXPECT_EQ(helper::GetenvOrDefault(kVar, "/fallback"), " /a path ");
  }
}

}  // namespace
}  // namespace hushmere::testing
