// The state files: what is written comes back, and what we did not write (or
// cannot trust) is set aside, never used.
#include "state/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "state/timer_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file through its stream buffer, so bytes come back exactly as stored. The tests
// use it to compare a file before and after a write.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is flushed and closed at the end of the statement, so the text is on disk
// before the next line runs. An existing file is truncated, not appended to.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// lstat describes a symbolic link itself, not its target. Masking with 07777 drops the file-type
// bits, so a directory's mode compares directly with 0700. A failed lstat records a test failure,
// and the zeroed struct then gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a fresh temporary tree and its own log capture. It also gets a Store whose
// directory lies several levels below a home that does not exist yet.
class StateStore : public ::testing::Test {
 protected:
  // Declared first because members initialize in declaration order, and dir's initializer below
  // already uses tmp.
  TempDir tmp;
  // Must be built before store, which takes its logger when the fixture is constructed.
  LogCapture log;
  // Levels above our two directories do not exist yet: they are made.
  std::string dir = tmp.File("home/.local/state/veltmoor/hushmere");
  state::Store store{dir, log.Logger()};

  std::string file(const std::string& name) const { return dir + "/" + name; }
  // Only records containing WARN count. The trust tests expect exactly one per rejected file.
  std::vector<std::string> warnings() const { return log.RecordsWith("WARN"); }
};

// Read and Remove are shown to report success as an empty optional or a false error. A missing
// file gives an empty read with no warning, checked at the end.
TEST_F(StateStore, WhatIsWrittenIsReadBackFromPrivateFiles) {
  EXPECT_FALSE(store.Read("timer.json", "hushmere-timer", 1));  // nothing yet: silence
  ASSERT_FALSE(store.Write("timer.json", "hushmere-timer", 1, {{"a", 1}, {"b", "x"}}));
  std::optional<nlohmann::json> doc = store.Read("timer.json", "hushmere-timer", 1);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["a"], 1);
  EXPECT_EQ((*doc)["b"], "x");
  EXPECT_EQ((*doc)["format"], "hushmere-timer");
  EXPECT_EQ((*doc)["version"], 1);
  // Both created levels must be exactly 0700, not just the last one. The file only has to grant
  // nothing to group or others.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.File("home/.local/state/veltmoor")), 0700u);
  EXPECT_EQ(modeOf(file("timer.json")) & 077, 0u);
  // A replacement leaves the one file and no temporary beside it.
  ASSERT_FALSE(store.Write("timer.json", "hushmere-timer", 1, {{"a", 2}}, false));
  EXPECT_EQ((*store.Read("timer.json", "hushmere-timer", 1))["a"], 2);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"timer.json"});
  ASSERT_FALSE(store.Remove("timer.json"));
  EXPECT_FALSE(fs::exists(file("timer.json")));
  EXPECT_FALSE(store.Remove("timer.json"));  // already gone: no error
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(log.Records());
}

// Each case plants something at timer.json. Read must refuse it, log exactly one warning naming
// the reason as a substring, and rename it to timer.json.bad.
TEST_F(StateStore, AFileWeCannotTrustIsSetAsideWithOneWarning) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;
  };
  // Lies outside the state directory, so the end of the test can show the link's target was never
  // moved or rewritten.
  const std::string elsewhere = tmp.File("elsewhere.json");
  const std::string valid = R"({"format":"hushmere-timer","version":1})";
  const Case cases[] = {
      {"not JSON", [](const std::string& p) { put(p, "{\"format\":\"hushmere-ti"); }, "not a JSON object"},
      {"an array", [](const std::string& p) { put(p, "[1,2]"); }, "not a JSON object"},
      {"another format", [](const std::string& p) { put(p, R"({"format":"other","version":1})"); },
       "not of format hushmere-timer"},
      {"no format", [](const std::string& p) { put(p, R"({"version":1})"); }, "not of format hushmere-timer"},
      {"a later version", [](const std::string& p) { put(p, R"({"format":"hushmere-timer","version":2})"); },
       "not version 1"},
      {"a version as text", [](const std::string& p) { put(p, R"({"format":"hushmere-timer","version":"1"})"); },
       "not version 1"},
      {"a symbolic link to a valid file",
       [&](const std::string& p) {
         put(elsewhere, valid);
         ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"too large", [](const std::string& p) { put(p, std::string(100000, ' ')); }, "too large"},
  };
  // Creating the directory tree up front lets every case make timer.json directly inside it.
  ASSERT_FALSE(store.Write("other.json", "hushmere-timer", 1, {}));  // makes the directories
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // remove_all is used because earlier cases leave a directory in place, and it deletes a link
    // without following it. The .bad leftover is cleared too, so each case starts with neither
    // name present.
    fs::remove_all(file("timer.json"));
    fs::remove_all(file("timer.json.bad"));
    c.make(file("timer.json"));
    EXPECT_FALSE(store.Read("timer.json", "hushmere-timer", 1));
    std::vector<std::string> w = warnings();
    ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(log.Records());
    EXPECT_NE(w[0].find("Set aside an unusable state file"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find(c.reason), std::string::npos) << w[0];
    // symlink_status tests the names themselves, so a renamed link counts as present whether or
    // not its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file("timer.json"))));
    EXPECT_TRUE(fs::exists(fs::symlink_status(file("timer.json.bad"))));
    // Once set aside, the next start is quiet.
    log.Clear();
    // The bad file was renamed away, so this read finds nothing. It must be as silent as the very
    // first read.
    EXPECT_FALSE(store.Read("timer.json", "hushmere-timer", 1));
    EXPECT_TRUE(warnings().empty());
  }
  // A link is moved, never what it points to.
  EXPECT_EQ(slurp(elsewhere), valid);
}

// Only root can make a file of another user's; others skip this case.
TEST_F(StateStore, AFileOfAnotherUserIsSetAside) {
  // Giving a file to another user ID needs privilege. The warning must name the ID the file was
  // given to.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_FALSE(store.Write("timer.json", "hushmere-timer", 1, {}));
  ASSERT_EQ(::chown(file("timer.json").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(store.Read("timer.json", "hushmere-timer", 1));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("owned by user ID 65534"), std::string::npos) << warnings()[0];
  EXPECT_TRUE(fs::exists(file("timer.json.bad")));
}

// Each case makes the path to dir go through a link or a directory others can write. Write must
// fail and nothing may land in target. The failed write and the read together log exactly one
// warning.
TEST_F(StateStore, ADirectoryThatIsNotOursIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::string vendor = tmp.File("home/.local/state/veltmoor");
  const std::string target = tmp.File("target");
  const Case cases[] = {
      {"our directory is a link",
       [&] {
         fs::create_directories(vendor);
         fs::create_directories(target);
         fs::create_directory_symlink(target, dir);
       }},
      {"the vendor directory is a link",
       [&] {
         fs::create_directories(tmp.File("home/.local/state"));
         fs::create_directories(target + "/hushmere");
         fs::create_directory_symlink(target, vendor);
       }},
      {"others may write in it",
       [&] {
         fs::create_directories(dir);
         // chmod ignores the umask, so the directory really ends up writable by everyone.
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // Each case starts from no home tree and no target. Links left by an earlier case are removed,
    // not followed.
    fs::remove_all(tmp.File("home"));
    fs::remove_all(target);
    c.make();
    base::Error err = store.Write("timer.json", "hushmere-timer", 1, {});
    EXPECT_TRUE(err);
    EXPECT_FALSE(fs::exists(target + "/timer.json"));
    EXPECT_FALSE(fs::exists(target + "/hushmere/timer.json"));
    EXPECT_FALSE(store.Read("timer.json", "hushmere-timer", 1));
    EXPECT_EQ(warnings().size(), 1u) << ::testing::PrintToString(log.Records());
  }
}

// A write that fails half way (here: the file size limit) leaves the file it
// would have replaced as it was, and no temporary file.
TEST_F(StateStore, AFailedWriteLeavesTheOldFileWhole) {
  // The first document is small and its exact bytes are kept. After the failed write the file must
  // still match them.
  ASSERT_FALSE(store.Write("timer.json", "hushmere-timer", 1, {{"n", 1}}));
  const std::string before = slurp(file("timer.json"));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing RLIMIT_FSIZE raises SIGXFSZ, which terminates the process by default. Ignoring it
  // turns the overflow into a failed write call instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. A 1000-byte cap admits the first document but not one holding
  // 5000 characters.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = store.Write("timer.json", "hushmere-timer", 1, {{"n", std::string(5000, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // The limit and signal handler were put back before any check, so a failing expectation cannot
  // leave later tests running under the cap.
  EXPECT_TRUE(err);
  EXPECT_EQ(slurp(file("timer.json")), before);
  EXPECT_FALSE(fs::exists(file("timer.json.tmp")));
  EXPECT_EQ((*store.Read("timer.json", "hushmere-timer", 1))["n"], 1);
}

// A temporary file left where ours goes (by a killed write, or planted as a
// link) is replaced, never written through.
TEST_F(StateStore, ALeftoverTemporaryIsReplacedNotFollowed) {
  // Writing another file creates the directory where the link is planted.
  ASSERT_FALSE(store.Write("other.json", "hushmere-timer", 1, {}));
  const std::string target = tmp.File("target");
  put(target, "mine");
  // The link sits at the temporary name a write to timer.json would use. Writing through it would
  // overwrite target's "mine".
  ASSERT_EQ(::symlink(target.c_str(), file("timer.json.tmp").c_str()), 0);
  ASSERT_FALSE(store.Write("timer.json", "hushmere-timer", 1, {{"n", 3}}));
  EXPECT_EQ(slurp(target), "mine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file("timer.json.tmp"))));
  EXPECT_EQ((*store.Read("timer.json", "hushmere-timer", 1))["n"], 3);
}

// An absolute XDG_STATE_HOME wins, with any trailing slash dropped. A relative or empty one falls
// back to HOME/.local/state. With neither set the result is empty.
TEST(StateDirectory, FollowsXdgStateHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/veltmoor/hushmere"},
      {"/x/state/", "/home/u", "/x/state/veltmoor/hushmere"},
      {"relative", "/home/u", "/home/u/.local/state/veltmoor/hushmere"},
      {"", "/home/u", "/home/u/.local/state/veltmoor/hushmere"},
      {nullptr, "/home/u", "/home/u/.local/state/veltmoor/hushmere"},
      {nullptr, nullptr, ""},
  };
  // Both variables are saved and put back after the loop, so later tests in the same process see
  // the original environment.
  std::optional<std::string> savedXdg, savedHome;
  if (const char* v = std::getenv("XDG_STATE_HOME")) savedXdg = v;
  if (const char* v = std::getenv("HOME")) savedHome = v;
  for (const Case& c : cases) {
    c.xdg ? ::setenv("XDG_STATE_HOME", c.xdg, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(state::DefaultDirectory(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  savedXdg ? ::setenv("XDG_STATE_HOME", savedXdg->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  savedHome ? ::setenv("HOME", savedHome->c_str(), 1) : ::unsetenv("HOME");
}

// The wall time is floored to whole microseconds, so wall instants compare exactly after encoding
// and decoding.
TEST(StateTimer, EveryChoiceSurvivesTheRoundTripAndInstantsKeepTheirWallTime) {
  // Whole microseconds: what the file keeps.
  const base::TimePoint now(std::chrono::floor<std::chrono::microseconds>(base::SystemNow().Wall()),
                            base::MonoTime(base::Seconds(1000)));
  dto::TimerConfig config;
  config.CreatedAt = now + base::Seconds(-100);
  config.FireAt = now + base::Seconds(3600);
  config.WaitForTrackFinish = true;
  config.MaxWaitTime = base::Seconds(120);
  config.Choices = {base::Seconds(60),         base::Seconds(30), base::Seconds(600), base::Seconds(15), 3,
                    dto::AfterAction::kSuspend};
  // Read back an hour later by the monotonic clock of another boot.
  const base::TimePoint later(now.Wall() + base::Seconds(10), base::MonoTime(base::Seconds(5)));
  std::string bad;
  std::optional<dto::TimerConfig> back = state::DecodeTimer(state::EncodeTimer(config), later, &bad);
  ASSERT_TRUE(back) << bad;
  EXPECT_EQ(back->FireAt.Wall(), config.FireAt.Wall());
  EXPECT_EQ(back->CreatedAt.Wall(), config.CreatedAt.Wall());
  // FireAt is now+3600 s and later is now+10 s by wall time, so 3590 s remain. The monotonic
  // parts, 1000 s and 5 s, play no part in that figure.
  EXPECT_EQ(back->FireAt - later, base::Seconds(3590));  // due in 3590 s on the new clock
  EXPECT_TRUE(back->WaitForTrackFinish);
  EXPECT_EQ(back->MaxWaitTime, config.MaxWaitTime);
  EXPECT_EQ(back->Choices, config.Choices);

  // With no limit set, the decoded value must also have no limit, rather than a zero one.
  config.MaxWaitTime.reset();
  back = state::DecodeTimer(state::EncodeTimer(config), later, &bad);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->MaxWaitTime);
}

// Each case sets one field of a valid document to a value of the wrong type, sign or range.
// Decoding must fail and name that field through bad. It must fail again when the field is removed
// entirely.
TEST(StateTimer, AValueThatMakesNoSenseMakesTheDocumentUnusable) {
  const base::TimePoint now = base::SystemNow();
  dto::TimerConfig config;
  config.FireAt = now + base::Seconds(60);
  config.CreatedAt = now;
  const nlohmann::json good = state::EncodeTimer(config);
  // The bad values include nulls, negatives, text where numbers go, a fraction and a bool field
  // given 1. They also include tracks of 0 and 1001, an unknown then value, and a duration of 2 to
  // the 62nd microseconds.
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"fireAtUnixMicros", -1},
      {"fireAtUnixMicros", "soon"},
      {"createdAtUnixMicros", nullptr},
      {"waitForTrackFinish", 1},
      {"maxWaitMicros", -5},
      {"fadeMicros", 1.5},
      {"warnMicros", "30"},
      {"rearmMicros", -1},
      {"rewindMicros", nullptr},
      {"tracks", 0},
      {"tracks", 1001},
      {"then", "reboot"},
      {"fadeMicros", int64_t{1} << 62},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(std::string(key) + "=" + value.dump());
    nlohmann::json doc = good;
    doc[key] = value;
    std::string bad;
    EXPECT_FALSE(state::DecodeTimer(doc, now, &bad));
    EXPECT_EQ(bad, key);
    // The missing-key check only requires failure; bad is not compared here.
    doc.erase(key);
    EXPECT_FALSE(state::DecodeTimer(doc, now, &bad));
  }
}

}  // namespace
}  // namespace hushmere::testing
