// The action after a firing over the real engine, players and notifications
// in memory, a clock the test steps for the grace, and logind faked on a
// private bus that stands in for the system bus.
#include "winddown/then.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "power/logind.h"
#include "support/fake_logind.h"
#include "support/fake_notifier.h"
#include "support/fake_players.h"
#include "support/fake_scheduler.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "timer/timer.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogind;
using testing::FakeNotifier;
using testing::FakePlayers;
using testing::FakeScheduler;
using testing::LogCapture;
using testing::PrivateBus;
using testing::PumpPending;
using testing::PumpUntil;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestLoop;

// A change to "Playing" with the second field left empty: the resume that cancels a grace.
const media::PlayerChange kPlays{"Playing", std::nullopt};

// Everything but the system bus, which each test gives through
// DBUS_SYSTEM_BUS_ADDRESS before it fires.
class ThenFixture : public ::testing::Test {
 protected:
  // Records each engine event together with how many notifications had been shown at that moment.
  // This shows that the firing's events go out before the grace's notification.
  ThenFixture() {
    auto record = std::make_shared<timer::Callbacks>();
    // What the notification server had been asked when each event went out.
    record->OnFired = [this] { events_.push_back("fired shown=" + std::to_string(notifier_->Shown().size())); };
    record->OnTimerRemoved = [this] {
      events_.push_back("removed shown=" + std::to_string(notifier_->Shown().size()));
    };
    engine_->AddCallbacks(record);
  }
  // Closes the Then if the test started one, before any member is destroyed.
  ~ThenFixture() override {
    if (then_) then_->Close();
  }

  // A new Then with a logind client on the test loop and a 30 s grace, matching grace_seconds=30
  // and "in 30 seconds" below. Each call builds the client anew.
  void start() {
    then_ = Then::New(players_, notifier_, engine_, power::NewLogind(*loop_, 2000ms), log_.Logger(), clock_, 30s);
  }

  // Arms a timer with the action and lets it fire.
  void fire(dto::AfterAction action) {
    // A 10 min timer that does not wait for the track end and carries the action. Stepping the
    // clock 10 min makes it fire and pause whatever plays.
    dto::TimerConfig config{clock_.Now(), clock_.Now() + 10min, false, std::nullopt};
    config.Choices.then = action;
    ASSERT_FALSE(engine_->CreateTimer(config));
    clock_.Advance(10min);
  }

  // Declared first, so the loop outlives every member built after it.
  TestLoop loop_;
  FakeScheduler clock_;
  LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(clock_);
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>(clock_);
  std::shared_ptr<timer::Timer> engine_ = timer::New(players_, log_.Logger(), clock_);
  std::vector<std::string> events_;
  std::shared_ptr<Then> then_;
};

// Each case fires a timer with an action and, 10 s into the 30 s grace, cancels it one way or lets
// it run. It then checks the calls logind got and the records about the action.
TEST_F(ThenFixture, AfterTheGraceLogindIsAskedUnlessSomethingCancels) {
  enum class Cancel { None, Play, ClientRequest, NotificationCancel, NewTimer };
  struct Case {
    std::string name;
    dto::AfterAction action;
    Cancel cancel;
    std::string refusal;                   // the fake logind's error name; empty: it obeys
    std::vector<std::string> calls;        // what logind gets
    std::string summary;                   // of the notification
    std::vector<std::string> lastRecords;  // the records after the grace began
  };
  const std::string due = "INFO Action after timer due action=";
  const Case cases[] = {
      {"suspend", dto::AfterAction::kSuspend, Cancel::None, "", {"Suspend(false,)"}, "Suspending in 30 seconds",
       {due + "suspend grace_seconds=30", "INFO Suspending after timer action=suspend"}},
      {"hibernate", dto::AfterAction::kHibernate, Cancel::None, "", {"Hibernate(false,)"}, "Hibernating in 30 seconds",
       {due + "hibernate grace_seconds=30", "INFO Hibernating after timer action=hibernate"}},
      {"power off", dto::AfterAction::kPowerOff, Cancel::None, "", {"PowerOff(false,)"}, "Powering off in 30 seconds",
       {due + "poweroff grace_seconds=30", "INFO Powering off after timer action=poweroff"}},
      {"lock: the caller's own session", dto::AfterAction::kLock, Cancel::None, "", {"LockSession('',)"},
       "Locking the screen in 30 seconds",
       {due + "lock grace_seconds=30", "INFO Locking the session after timer action=lock"}},
      {"refused (an inhibitor, no permission)", dto::AfterAction::kSuspend, Cancel::None,
       "org.freedesktop.DBus.Error.AccessDenied", {"Suspend(false,)"}, "Suspending in 30 seconds",
       {due + "suspend grace_seconds=30", "INFO Suspending after timer action=suspend",
        "WARN Failed to suspend after timer error=\"refused by the test\""}},
      {"a paused player plays again", dto::AfterAction::kSuspend, Cancel::Play, "", {}, "Suspending in 30 seconds",
       {due + "suspend grace_seconds=30", "INFO Suspend after timer cancelled reason=\"playback resumed\""}},
      {"a client's request", dto::AfterAction::kPowerOff, Cancel::ClientRequest, "", {}, "Powering off in 30 seconds",
       {due + "poweroff grace_seconds=30", "INFO Power-off after timer cancelled reason=\"client request\""}},
      {"Cancel on the notification", dto::AfterAction::kHibernate, Cancel::NotificationCancel, "", {},
       "Hibernating in 30 seconds",
       {due + "hibernate grace_seconds=30",
        "INFO Hibernation after timer cancelled reason=\"cancelled from notification\""}},
      {"a new timer", dto::AfterAction::kLock, Cancel::NewTimer, "", {}, "Locking the screen in 30 seconds",
       {due + "lock grace_seconds=30", "INFO Locking after timer cancelled reason=\"timer armed\""}},
  };
  PrivateBus system;
  // Points the system bus at the private bus for as long as env lives, before the Then connects.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
  players_->Add("a", std::nullopt);
  // "a" plays and is paused by each firing. "b" was already paused, so a play from "b" must not
  // cancel.
  players_->Add("b", std::nullopt, "Paused");  // not paused by the firing
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake logind for each case, so its calls start empty.
    FakeLogind logind(system);
    if (!c.refusal.empty()) logind.Refuse(c.refusal, "refused by the test");
    (*players_)["a"].status = "Playing";
    events_.clear();
    log_.Clear();
    const size_t shownBefore = notifier_->Shown().size();
    fire(c.action);
    // The firing's outcome goes out first; the grace begins after it.
    EXPECT_EQ(events_, (std::vector<std::string>{"fired shown=" + std::to_string(shownBefore),
                                                 "removed shown=" + std::to_string(shownBefore)}));
    // Stepping by zero runs what is already due at this instant; the grace and its notification
    // start only then.
    clock_.Advance(0s);
    ASSERT_EQ(notifier_->Shown().size(), shownBefore + 1);
    const Notification& n = notifier_->Shown().back();
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.actions, (std::vector<std::pair<std::string, std::string>>{{"cancel", "Cancel"}}));
    EXPECT_TRUE(then_->InGrace());
    const winddown::NotificationID id = notifier_->LastID();
    // 10 s into the grace; the cases below cancel here.
    clock_.Advance(10s);
    switch (c.cancel) {
      case Cancel::None:
        break;
      case Cancel::Play:
        players_->Change("b", kPlays);  // not one the firing paused: no matter
        EXPECT_TRUE(then_->InGrace());
        players_->Change("a", kPlays);
        break;
      case Cancel::ClientRequest:
        then_->ClientRequest();
        break;
      case Cancel::NotificationCancel:
        // A key other than "cancel" leaves the grace running.
        notifier_->Invoke(id, "other");  // an unknown key: no matter
        EXPECT_TRUE(then_->InGrace());
        notifier_->Invoke(id, "cancel");
        break;
      case Cancel::NewTimer:
        // Arming a new timer during the grace cancels the action with the reason "timer armed".
        ASSERT_FALSE(engine_->CreateTimer({clock_.Now(), clock_.Now() + 1h, false, std::nullopt}));
        break;
    }
    // 10 s + 20 s = 30 s: the grace is over, run or cancelled.
    clock_.Advance(20s);
    EXPECT_FALSE(then_->InGrace());
    EXPECT_FALSE(notifier_->OnScreen(id)) << "the notification goes once the grace is over";
    if (c.calls.empty()) {
      // Nothing should reach logind here, so it is enough to run what is already queued.
      PumpPending();
    } else {
      // Calls to logind travel over the bus, so the loop is pumped until they arrive. A refusal's
      // warning comes only after logind's reply.
      EXPECT_TRUE(PumpUntil([&] { return logind.Calls().size() >= c.calls.size(); }));
      if (!c.refusal.empty()) {
        EXPECT_TRUE(PumpUntil([&] { return !log_.RecordsWith("WARN Failed").empty(); }));
      }
    }
    EXPECT_EQ(logind.Calls(), c.calls);
    std::vector<std::string> records = log_.Records();
    std::vector<std::string> grace;
    // Keeps only the records about the action: the due record and those that mention "after
    // timer".
    for (const std::string& r : records) {
      if (r.find("after timer") != std::string::npos || r.find("Action after") != std::string::npos) {
        grace.push_back(r);
      }
    }
    EXPECT_EQ(grace, c.lastRecords);
    // Only the new-timer case leaves a timer; it is cancelled so the next case starts without one.
    if (engine_->HasTimer()) {
      ASSERT_FALSE(engine_->CancelTimer());
    }
    // A further minute and a pump show that nothing else reaches logind.
    clock_.Advance(1min);  // nothing more comes of it
    PumpPending();
    EXPECT_EQ(logind.Calls(), c.calls);
  }
}

// Each case ends in one warning whose error starts with the given text. An empty start matches any
// error.
TEST_F(ThenFixture, WithoutLogindOrSystemBusTheActionFailsWithOneWarning) {
  TempDir dir;
  PrivateBus busWithoutLogind;
  const struct {
    std::string name;
    std::string address;
    std::string error;  // the start of the error text
  } cases[] = {
      {"no system bus", "unix:path=" + dir.File("none"), "connect to the system bus: "},
      {"no logind on it", busWithoutLogind.Address(), ""},
  };
  players_->Add("a", std::nullopt);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    (*players_)["a"].status = "Playing";
    log_.Clear();
    fire(dto::AfterAction::kSuspend);
    // The whole 30 s grace, after which the Then tries to reach logind.
    clock_.Advance(30s);
    ASSERT_TRUE(PumpUntil([&] { return !log_.RecordsWith("WARN Failed to suspend after timer").empty(); }));
    auto warnings = log_.RecordsWith("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("error=\"" + c.error), std::string::npos) << warnings[0];
    // The next action opens a connection anew.
    then_->Close();
    start();
  }
}

// A socket where the system bus would be: any connection shows up as a
// pending accept.
class Listening {
 public:
  // Non-blocking, so accept in Connected returns at once when no one has connected.
  explicit Listening(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds; the value-initialised address keeps the
    // last byte zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
  }
  ~Listening() { ::close(fd_); }
  // Accepts and closes one pending connection, so each true answer uses up one connection.
  bool Connected() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_;
};

TEST_F(ThenFixture, NothingTouchesTheSystemBusUnlessAnActionIsDue) {
  TempDir dir;
  Listening system(dir.File("system_bus"));
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.File("system_bus"));
  players_->Add("a", std::nullopt);
  start();

  // No action: the firing pauses, and that is all.
  fire(dto::AfterAction::kNone);
  clock_.Advance(1min);
  EXPECT_EQ((*players_)["a"].pauses, 1);
  // An action, but the firing paused nobody (nothing was playing).
  (*players_)["a"].status = "Paused";
  fire(dto::AfterAction::kSuspend);
  clock_.Advance(1min);
  PumpPending();
  // Neither firing above opened a connection to the system bus socket.
  EXPECT_FALSE(system.Connected());
  EXPECT_FALSE(then_->InGrace());
  EXPECT_TRUE(notifier_->Shown().empty());
  EXPECT_TRUE(log_.RecordsWith("after timer").empty());

  // The control: an action that is due does connect here.
  (*players_)["a"].status = "Playing";
  // With "a" playing again, the suspend is due. After its 30 s grace a connection reaches the
  // socket.
  fire(dto::AfterAction::kSuspend);
  clock_.Advance(30s);
  EXPECT_TRUE(PumpUntil([&] { return system.Connected(); }));
}

TEST_F(ThenFixture, CloseEndsTheGraceQuietly) {
  PrivateBus system;
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
  FakeLogind logind(system);
  players_->Add("a", std::nullopt);
  start();
  fire(dto::AfterAction::kSuspend);
  // Runs what is due now, which starts the grace.
  clock_.Advance(0s);
  ASSERT_TRUE(then_->InGrace());
  const winddown::NotificationID id = notifier_->LastID();
  log_.Clear();
  // Close removes the notification at once. No call to logind and no record follow, even a minute
  // later.
  then_->Close();
  EXPECT_FALSE(notifier_->OnScreen(id));
  clock_.Advance(1min);
  PumpPending();
  EXPECT_TRUE(logind.Calls().empty());
  EXPECT_TRUE(log_.Records().empty());
}

}  // namespace
}  // namespace hushmere::winddown
