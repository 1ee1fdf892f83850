// The warning on its own, over a notifier and an engine in memory and a clock
// the test steps. The bus side of the notifications is in notifier_test.cpp.
#include "winddown/warning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_notifier.h"
#include "support/fake_scheduler.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifier;
using testing::FakeScheduler;
using testing::FakeTimer;
using testing::LogCapture;

// Each test drives the warning by hand: it creates or cancels the timer on the in-memory engine,
// then reports that to the warning through Armed or Ended, and steps the shared clock to reach
// each instant. The fixture's warning uses a one-minute lead, and the extend action moves the
// timer by its last argument, 15 minutes.
class WarningTest : public ::testing::Test {
 protected:
  // Reads notifier_ when called, so a test that swaps in a new notifier must call this afterwards
  // for the new warning to use it.
  void make(base::Duration lead) { warning_ = Warning::New(notifier_, engine_, log_.Logger(), clock_, lead, 15min); }

  dto::TimerConfig arm(base::Duration in, bool trackEnd = false) {
    base::TimePoint now = clock_.Now();
    // MaxWaitTime is five minutes only for a track-end timer; this is the 300 in the
    // max_wait_seconds logged after an extend, and 0 otherwise.
    dto::TimerConfig config{now, now + in, trackEnd, trackEnd ? std::optional<base::Duration>(5min) : std::nullopt};
    // CreateTimer returns an error value, so false here means the engine accepted the timer before
    // the warning hears of it.
    EXPECT_FALSE(engine_->CreateTimer(config));
    warning_->Armed(config);
    return config;
  }

  // Arms a timer and steps the clock until its warning is on screen.
  NotificationID armAndShow(base::Duration in = 10min) {
    const size_t before = notifier_->Shown().size();
    arm(in);
    // The step assumes the fixture's one-minute lead: with in = 10min the clock lands at 9min,
    // exactly FireAt minus the lead, when the warning must appear.
    clock_.Advance(in - 1min);
    EXPECT_EQ(notifier_->Shown().size(), before + 1);
    EXPECT_TRUE(notifier_->OnScreen(notifier_->LastID()));
    return notifier_->LastID();
  }

  FakeScheduler clock_;
  LogCapture log_;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>(clock_);
  std::shared_ptr<FakeTimer> engine_ = std::make_shared<FakeTimer>(clock_.Clock());
  std::shared_ptr<Warning> warning_ = Warning::New(notifier_, engine_, log_.Logger(), clock_, 1min, 15min);
};

// Each case arms lead + 5min ahead, so the warning is due exactly five minutes after arming. For
// example, a 90s lead arms 6min30s out; nothing shows at 5min - 1ms, and the notification shows at
// 5min. Its expiry equals the lead in milliseconds.
TEST_F(WarningTest, ShowsTheNotificationTheLeadBeforeTheDueInstant) {
  struct Case {
    base::Duration lead;
    bool trackEnd;
    std::string summary;
    std::string body;
  };
  const Case cases[] = {
      {1min, false, "Pausing playback in 1 minute", "The sleep timer pauses every playing player in 1 minute."},
      {90s, false, "Pausing playback in 90 seconds", "The sleep timer pauses every playing player in 90 seconds."},
      {2min, false, "Pausing playback in 2 minutes", "The sleep timer pauses every playing player in 2 minutes."},
      {1s, false, "Pausing playback in 1 second", "The sleep timer pauses every playing player in 1 second."},
      {1min, true, "Pausing playback at the end of the track",
       "The sleep timer ends in 1 minute; playback pauses when the current track ends."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // A fresh notifier per case keeps Shown()[0] for this case alone; make then binds the new
    // warning to it.
    notifier_ = std::make_shared<FakeNotifier>(clock_);
    make(c.lead);
    arm(c.lead + 5min, c.trackEnd);
    clock_.Advance(5min - 1ms);
    EXPECT_TRUE(notifier_->Shown().empty());
    clock_.Advance(1ms);
    ASSERT_EQ(notifier_->Shown().size(), 1u);
    const Notification& n = notifier_->Shown()[0];
    EXPECT_EQ(n.appName, "hushmere");
    EXPECT_EQ(n.summary, c.summary);
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.actions,
              (std::vector<std::pair<std::string, std::string>>{{"extend", "+15 min"}, {"cancel", "Cancel"}}));
    EXPECT_EQ(n.expireTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(c.lead));
    // Cancelling and then calling Ended leaves no timer behind for the next case's arm.
    ASSERT_FALSE(engine_->CancelTimer());
    warning_->Ended();
  }
  EXPECT_TRUE(log_.Records().empty());
}

TEST_F(WarningTest, NoWarningForATimerThatIsArmedTooLateOrGoesAwayFirst) {
  struct Case {
    std::string name;
    base::Duration in;
    bool endFirst;
  };
  // At 59s the due instant, one minute before firing, is already past when armed. At 10min the
  // timer is cancelled at 8min59s, a second before its warning.
  const Case cases[] = {{"armed closer than the warning", 59s, false},
                        {"cancelled before the warning is due", 10min, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm(c.in);
    if (c.endFirst) {
      clock_.Advance(c.in - 1min - 1s);
      ASSERT_FALSE(engine_->CancelTimer());
      warning_->Ended();
    }
    clock_.Advance(c.in);
    EXPECT_TRUE(notifier_->Shown().empty());
    (void)engine_->CancelTimer();
  }
}

TEST_F(WarningTest, ActionsExtendOrCancelTheTimer) {
  struct Case {
    std::string action;
    bool trackEnd;
    bool timerAfter;
    std::string logged;  // the record's start
  };
  const Case cases[] = {
      {"extend", false, true, "INFO Timer created from notification fire_at="},
      {"extend", true, true, "INFO Timer created from notification fire_at="},
      {"cancel", false, false, "INFO Timer cancelled from notification"},
      {"something else", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + (c.trackEnd ? " (track end)" : ""));
    log_.Clear();
    dto::TimerConfig armed = arm(10min, c.trackEnd);
    // At 9min30s the warning, shown at 9min, is on screen and the timer is still 30s from firing.
    clock_.Advance(9min + 30s);
    notifier_->Invoke(notifier_->LastID(), c.action);
    EXPECT_EQ(engine_->HasTimer(), c.timerAfter);
    if (c.logged.empty()) {
      EXPECT_TRUE(log_.Records().empty()) << ::testing::PrintToString(log_.Records());
      EXPECT_EQ(engine_->GetTimer()->FireAt, armed.FireAt);
    } else {
      ASSERT_EQ(log_.Records().size(), 1u) << ::testing::PrintToString(log_.Records());
      // rfind with position 0 matches only at the start, so this checks that the record begins
      // with the expected text.
      EXPECT_EQ(log_.Records()[0].rfind(c.logged, 0), 0u) << log_.Records()[0];
    }
    if (c.action == "extend") {
      auto now = engine_->GetTimer();
      // The extension counts from the old due instant, not from now: armed at 0 with FireAt at
      // 10min, extended at 9min30s, the new FireAt is 25min. CreatedAt is the moment of the
      // action.
      EXPECT_EQ(now->FireAt, armed.FireAt + 15min);
      EXPECT_EQ(now->CreatedAt, clock_.Now());
      EXPECT_EQ(now->WaitForTrackFinish, armed.WaitForTrackFinish);
      EXPECT_EQ(now->MaxWaitTime, armed.MaxWaitTime);
      EXPECT_EQ(
          log_.Records()[0],
          "INFO Timer created from notification fire_at=" + base::LogValue(armed.FireAt + 15min).Text() +
              " wait_for_track_finish=" + (c.trackEnd ? "true max_wait_seconds=300" : "false max_wait_seconds=0"));
    }
    (void)engine_->CancelTimer();
    warning_->Ended();
  }
}

// During a firing the engine parks the action, as any request; it runs once
// the firing ended, unless the wind-down was closed meanwhile.
TEST_F(WarningTest, AnActionDuringAFiringWaitsForIt) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed meanwhile" : "runs after the firing");
    log_.Clear();
    // A new warning per pass, because the closed one from the previous pass must not receive this
    // pass's actions.
    make(1min);
    NotificationID id = armAndShow();
    engine_->StartFiring();
    notifier_->Invoke(id, "cancel");
    EXPECT_EQ(engine_->Parked(), 1u);
    EXPECT_TRUE(engine_->HasTimer());
    // Close before EndFiring drops the parked cancel, so the timer survives and nothing is logged;
    // without Close the cancel runs at EndFiring.
    if (closeFirst) warning_->Close();
    engine_->EndFiring();
    EXPECT_EQ(engine_->HasTimer(), closeFirst);
    EXPECT_EQ(log_.RecordsWith("Timer cancelled from notification").size(), closeFirst ? 0u : 1u);
    (void)engine_->CancelTimer();
  }
}

TEST_F(WarningTest, AnActionTheEngineRefusesIsLogged) {
  struct Case {
    std::string action;
    bool createOnly;
    std::string logged;
  };
  // With only creation failing, extend gets past its cancel and logs the create failure. With
  // every call failing, extend stops at its cancel, so one cancel WARN is its only record.
  const Case cases[] = {
      {"extend", true, "WARN Failed to create timer from notification error=\"engine says no\""},
      {"extend", false, "WARN Failed to cancel timer from notification error=\"engine says no\""},
      {"cancel", false, "WARN Failed to cancel timer from notification error=\"engine says no\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    log_.Clear();
    NotificationID id = armAndShow();
    if (c.createOnly) {
      engine_->FailCreateWith(base::Error::New("engine says no"));
    } else {
      engine_->FailWith(base::Error::New("engine says no"));
    }
    notifier_->Invoke(id, c.action);
    EXPECT_EQ(log_.Records(), (std::vector<std::string>{c.logged}));
    // An empty error clears the failure, so the cleanup cancel below succeeds.
    engine_->FailWith({});
    (void)engine_->CancelTimer();
    warning_->Ended();
  }
}

// An extend or cancel that comes after the timer fired finds nothing to do.
TEST_F(WarningTest, AnExtendAfterTheTimerWentAwayDoesNothing) {
  // The extend is parked during the firing. Fire removes the timer, so when the extend runs at
  // EndFiring it finds nothing to extend: it creates no timer and logs nothing.
  NotificationID id = armAndShow();
  engine_->StartFiring();
  notifier_->Invoke(id, "extend");
  engine_->Fire();
  engine_->EndFiring();
  EXPECT_FALSE(engine_->HasTimer());
  EXPECT_TRUE(log_.Records().empty()) << ::testing::PrintToString(log_.Records());
}

TEST_F(WarningTest, TheNotificationGoesAwayWithTheTimer) {
  enum class End { Ended, Close };
  for (End how : {End::Ended, End::Close}) {
    SCOPED_TRACE(how == End::Ended ? "the timer fired or went away" : "shutdown");
    // Fresh warning per pass, since Close in the previous pass ended the last one.
    make(1min);
    NotificationID id = armAndShow();
    if (how == End::Ended) {
      warning_->Ended();
    } else {
      warning_->Close();
    }
    EXPECT_EQ(notifier_->Closed().back(), id);
    EXPECT_FALSE(notifier_->OnScreen(id));
    (void)engine_->CancelTimer();
  }
}

// The server answers Notify after the timer went away: what it put on screen
// is taken off at once.
TEST_F(WarningTest, ANotificationShownAfterItsTimerWentAwayIsClosedAtOnce) {
  // Hold leaves Notify unanswered, so the warning has no ID to close when Ended comes. The close
  // goes out only once Answer supplies the ID.
  notifier_->Hold();
  arm(10min);
  clock_.Advance(9min);
  ASSERT_EQ(notifier_->Shown().size(), 1u);
  ASSERT_FALSE(engine_->CancelTimer());
  warning_->Ended();
  EXPECT_EQ(notifier_->CloseCalls(), 0);
  notifier_->Answer();
  EXPECT_EQ(notifier_->Closed(), (std::vector<NotificationID>{notifier_->LastID()}));
}

// Without a server, or with one whose answer names nothing: one WARN, and
// nothing to close. A server that never answers costs nothing at all.
TEST_F(WarningTest, AWarningThatCannotBeShownIsOneWarnAndNothingElse) {
  // The failed Notify yields one WARN and no ID, so Ended has nothing to close.
  notifier_->FailWith(base::Error::New("The name is not activatable"));
  arm(10min);
  clock_.Advance(9min);
  EXPECT_EQ(
      log_.Records(),
      (std::vector<std::string>{"WARN Failed to show warning notification error=\"The name is not activatable\""}));
  ASSERT_FALSE(engine_->CancelTimer());
  warning_->Ended();
  EXPECT_EQ(notifier_->CloseCalls(), 0);

  log_.Clear();
  // The second half reuses the notifier, so Shown counts both Notify requests. The held one is
  // never answered: even stepping to the firing instant logs nothing, and Ended makes no close
  // call.
  notifier_->FailWith({});
  notifier_->Hold();
  arm(10min);
  clock_.Advance(10min);
  ASSERT_EQ(notifier_->Shown().size(), 2u);
  ASSERT_FALSE(engine_->CancelTimer());
  warning_->Ended();
  EXPECT_EQ(notifier_->CloseCalls(), 0);
  EXPECT_TRUE(log_.Records().empty()) << ::testing::PrintToString(log_.Records());
}

}  // namespace
}  // namespace hushmere::winddown
