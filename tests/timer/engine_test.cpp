// The engine driven through its contract, with expiries run by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "fakes.h"
#include "support/log_capture.h"
#include "timer/timer.h"

namespace hushmere::testing {
namespace {

using base::Duration;
using base::Seconds;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Bus names for the fake's players "p1" to "p4", as Paused() and the INFO line report them.
const std::string kP1 = "org.mpris.MediaPlayer2.p1";
const std::string kP2 = "org.mpris.MediaPlayer2.p2";
const std::string kP3 = "org.mpris.MediaPlayer2.p3";
const std::string kP4 = "org.mpris.MediaPlayer2.p4";

// Log lines are compared word for word, so any change to the engine's wording breaks these
// expectations.
const std::string kRescheduling = "INFO rescheduling pause because wait for finish is enabled";
// This line is logged after kRescheduling, and only when the maximum wait cuts the wait short.
const std::string kBoundedByMax =
    "INFO the playback will finish after the maximum configured wait time, rescheduling it for max wait time "
    "instead";

// Bus names as the firing's INFO line lists them.
std::string joined(const std::vector<std::string>& names) {
  // {"a", "b"} gives "a, b", and an empty list gives an empty string.
  // FailedPauseDoesNotStopTheOthers quotes the result through LogValue the way the engine does.
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Every test gets a fresh engine with one recording record, "R". Members are destroyed in reverse
// order, so the engine, declared last, goes before the scheduler that holds its expiry.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // R is registered before anything is armed, so "R:configured" is the first journal entry in
    // most tests.
    engine = timer::New(service, log.Logger(), scheduler);
    record = journal.Record("R");
    engine->AddCallbacks(record);
  }

  // Both times are read from the scheduler's clock, so FireAt agrees with what the engine reads. A
  // negative fireIn gives a FireAt in the past.
  dto::TimerConfig Config(Duration fireIn, bool wait = false, std::optional<Duration> maxWait = std::nullopt) {
    dto::TimerConfig c;
    c.CreatedAt = scheduler.Now();
    c.FireAt = scheduler.Now() + fireIn;
    c.WaitForTrackFinish = wait;
    c.MaxWaitTime = maxWait;
    return c;
  }

  void Arm(bool wait = false, std::optional<Duration> maxWait = std::nullopt) {
    // An ASSERT here leaves only this helper. Callers that go on afterwards must check
    // HasFatalFailure themselves, as Transition does.
    ASSERT_FALSE(engine->CreateTimer(Config(Seconds(60), wait, maxWait)));
  }

  // The first expiry, on time.
  void Expire() {
    // Arm schedules 60 s ahead, so jumping 60 s and running the newest shot is an expiry exactly
    // on time.
    scheduler.Jump(Seconds(60));
    scheduler.ExpireLast();
  }

  // Armed with WaitForTrackFinish and expired once, with p1 30 s from the end.
  void ReachWaitingForFinish(std::optional<Duration> maxWait = std::nullopt) {
    // p1 must be listed before the expiry, since the first expiry reads the players to find the
    // track end.
    service->SetPlayers({PlayingWithLeft("p1", Seconds(30))});
    size_t shots = scheduler.Count();
    Arm(true, maxWait);
    Expire();
    ASSERT_TRUE(engine->HasTimer());
    // Two shots: the one Arm scheduled and the rescheduled one, due 150 ms before p1's end, that
    // is 29.85 s later.
    ASSERT_EQ(scheduler.Count(), shots + 2);
  }

  LogCapture log;
  FakeScheduler scheduler;  // outlives the engine, whose expiry goes with it
  // The engine holds this service, so tests that replace it make a new engine along with it.
  std::shared_ptr<FakeControlService> service = std::make_shared<FakeControlService>();
  Journal journal;
  std::shared_ptr<timer::Callbacks> record;
  std::shared_ptr<timer::Timer> engine;
};

// ---- The state machine, one row per transition ----

enum class From { None, Normal, NormalWaitingArmed, WaitingForFinish };
// CreatePast asks for a FireAt 10 s before now.
enum class Event { Create, CreatePast, Cancel, Close, Expire };

// wantHooks covers only the event itself, since the journal is cleared once the starting state is
// reached.
struct StateRow {
  const char* name;
  From from;
  std::vector<dto::PlayerState> playersAtEvent;
  bool listingFails;
  Event event;
  const base::Error* wantErr;  // null: success
  std::vector<std::string> wantHooks;
  bool wantTimer;
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.name; }

class EngineStateTable : public EngineTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(EngineStateTable, Transition) {
  const StateRow& row = GetParam();
  switch (row.from) {
    case From::None: break;
    case From::Normal: Arm(false); break;
    case From::NormalWaitingArmed: Arm(true); break;
    case From::WaitingForFinish: ReachWaitingForFinish(); break;
  }
  // A failed ASSERT inside a setup helper returns only from that helper, so the test has to stop
  // here itself.
  if (HasFatalFailure()) return;
  // Pointer identity is kept so that a refused request can be shown to leave the very same stored
  // record.
  std::shared_ptr<const dto::TimerConfig> before = engine->GetTimer();
  size_t shotsBefore = scheduler.Count();
  journal.Clear();
  // The players are set after the setup, so an expiry sees these and not the p1 that
  // ReachWaitingForFinish used.
  service->SetPlayers(row.playersAtEvent);
  if (row.listingFails) service->FailListing(base::Error::New("bus is gone"));

  base::Error err;
  switch (row.event) {
    case Event::Create: err = engine->CreateTimer(Config(Seconds(10))); break;
    case Event::CreatePast: err = engine->CreateTimer(Config(-Seconds(10))); break;
    case Event::Cancel: err = engine->CancelTimer(); break;
    case Event::Close: err = engine->Close(); break;
    // From WaitingForFinish the pending shot is the one due in 29.85 s, which the 60 s jump still
    // reaches.
    case Event::Expire: Expire(); break;
  }

  if (row.wantErr) {
    EXPECT_TRUE(base::Is(err, *row.wantErr)) << "got: " << err.Message();
    // A refused request changes nothing.
    EXPECT_EQ(engine->GetTimer(), before);
    // A refused request must schedule nothing new.
    EXPECT_EQ(scheduler.Count(), shotsBefore);
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(journal.Entries(), row.wantHooks);
  EXPECT_EQ(engine->HasTimer(), row.wantTimer);
  EXPECT_EQ(engine->GetTimer() != nullptr, row.wantTimer);
  // A timer never stays armed without a pending expiry, and a removed timer
  // leaves none behind.
  if (scheduler.Count() > 0) {
    // The check is skipped when no shot was ever scheduled, as in NoneCancel.
    auto last = scheduler.Last();
    // A stopped shot and a shot already run both count as not pending.
    bool pending = !scheduler.Stopped(last) && !last->ran;
    EXPECT_EQ(pending, row.wantTimer);
  }
}

const std::vector<dto::PlayerState> kOnePlaying = {PlayingWithLeft("p1", Seconds(30))};
// A paused player and a stopped player: the WaitForTrackFinish rows use this list to show that
// nobody playing at the first expiry removes the timer.
const std::vector<dto::PlayerState> kNonePlaying = {Player("p1", "Paused", 0, 100), Player("p2", "Stopped")};

// NormalCreatePast is refused as an existing timer while NoneCreatePast is refused as a negative
// wait, so existence is checked before the time. A failed listing removes the timer without
// OnFired. Test names come from row.name, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Rows, EngineStateTable,
    ::testing::Values(
        StateRow{"NoneCreate", From::None, {}, false, Event::Create, nullptr, {"R:configured"}, true},
        StateRow{"NormalCancel", From::Normal, {}, false, Event::Cancel, nullptr, {"R:removed"}, false},
        StateRow{"NormalClose", From::Normal, {}, false, Event::Close, nullptr, {"R:removed"}, false},
        StateRow{"NormalExpiry", From::Normal, kOnePlaying, false, Event::Expire, nullptr,
                 {"R:fired", "R:removed"}, false},
        StateRow{"NormalExpiryListingFails", From::Normal, kOnePlaying, true, Event::Expire, nullptr,
                 {"R:removed"}, false},
        StateRow{"WaitExpiryPlaying", From::NormalWaitingArmed, kOnePlaying, false, Event::Expire, nullptr, {},
                 true},
        StateRow{"WaitExpiryNonePlaying", From::NormalWaitingArmed, kNonePlaying, false, Event::Expire, nullptr,
                 {"R:removed"}, false},
        StateRow{"WaitExpiryListingFails", From::NormalWaitingArmed, kOnePlaying, true, Event::Expire, nullptr,
                 {"R:removed"}, false},
        StateRow{"WaitingSecondExpiry", From::WaitingForFinish, kOnePlaying, false, Event::Expire, nullptr,
                 {"R:fired", "R:removed"}, false},
        StateRow{"WaitingSecondExpiryListingFails", From::WaitingForFinish, kOnePlaying, true, Event::Expire,
                 nullptr, {"R:removed"}, false},
        StateRow{"WaitingCancel", From::WaitingForFinish, {}, false, Event::Cancel, nullptr, {"R:removed"}, false},
        StateRow{"WaitingClose", From::WaitingForFinish, {}, false, Event::Close, nullptr, {"R:removed"}, false},
        StateRow{"NormalCreate", From::Normal, {}, false, Event::Create, &timer::ErrTimerAlreadyExists, {}, true},
        StateRow{"NormalCreatePast", From::Normal, {}, false, Event::CreatePast, &timer::ErrTimerAlreadyExists, {},
                 true},
        StateRow{"WaitingCreate", From::WaitingForFinish, {}, false, Event::Create, &timer::ErrTimerAlreadyExists,
                 {}, true},
        StateRow{"NoneCancel", From::None, {}, false, Event::Cancel, &timer::ErrTimerNotFound, {}, false},
        StateRow{"NoneClose", From::None, {}, false, Event::Close, nullptr, {}, false},
        StateRow{"NoneCreatePast", From::None, {}, false, Event::CreatePast, &timer::ErrNegativeWaitTime, {},
                 false}),
    [](const ::testing::TestParamInfo<StateRow>& row) { return std::string(row.param.name); });

// ---- Arming ----

TEST_F(EngineTest, FireAtAgainstTheEngineClock) {
  struct Case {
    Duration fireIn;
    bool accepted;
  };
  // The boundary sits between one tick in the past, which is refused, and zero, which is accepted.
  for (Case c : {Case{-Seconds(1), false}, Case{-Duration(1), false}, Case{Duration::zero(), true},
                 Case{Duration(1), true}, Case{Seconds(90), true}, Case{Duration::max(), true}}) {
    SCOPED_TRACE(c.fireIn.count());
    // The count is read per case, so each case checks only the shot it scheduled itself.
    size_t shots = scheduler.Count();
    base::Error err = engine->CreateTimer(Config(c.fireIn));
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(err, timer::ErrNegativeWaitTime)) << err.Message();
      EXPECT_EQ(scheduler.Count(), shots);
      EXPECT_FALSE(engine->HasTimer());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(scheduler.Count(), shots + 1);
    // The delay is FireAt minus the engine's own reading; a FireAt beyond
    // the clock's range saturates rather than wrapping into the past.
    EXPECT_EQ(scheduler.Last()->delay, (scheduler.Now() + c.fireIn) - scheduler.Now());
    EXPECT_GE(scheduler.Last()->delay, Duration::zero());
    // Cancelling clears the way for the next case's CreateTimer.
    ASSERT_FALSE(engine->CancelTimer());
  }
}

TEST_F(EngineTest, StoresItsOwnCopyAndSharesItReadOnly) {
  dto::TimerConfig mine = Config(Seconds(60), true, Seconds(300));
  const dto::TimerConfig original = mine;
  ASSERT_FALSE(engine->CreateTimer(mine));
  // The caller's copy changes after CreateTimer, and the stored record must not follow it.
  mine.FireAt = scheduler.Now() + Seconds(1);
  mine.WaitForTrackFinish = false;
  mine.MaxWaitTime.reset();

  std::shared_ptr<const dto::TimerConfig> got = engine->GetTimer();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->FireAt, original.FireAt);
  EXPECT_EQ(got->CreatedAt, original.CreatedAt);
  EXPECT_TRUE(got->WaitForTrackFinish);
  EXPECT_EQ(got->MaxWaitTime, Seconds(300));
  EXPECT_EQ(engine->GetTimer(), got) << "GetTimer must share the stored record, not copy it";

  // A reader keeps a valid, unchanged record after the timer is replaced.
  ASSERT_FALSE(engine->CancelTimer());
  ASSERT_FALSE(engine->CreateTimer(Config(Seconds(5))));
  // got still keeps the old record alive and unchanged after the cancel and the new create.
  EXPECT_EQ(got->FireAt, original.FireAt);
  EXPECT_NE(engine->GetTimer(), got);
}

TEST_F(EngineTest, CancelTwice) {
  Arm();
  EXPECT_FALSE(engine->CancelTimer());
  // The second cancel is refused, and no second removed hook runs.
  EXPECT_TRUE(base::Is(engine->CancelTimer(), timer::ErrTimerNotFound));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:removed"}));
  // Cancelling also stops the pending expiry.
  EXPECT_TRUE(scheduler.Stopped(scheduler.Last()));
  // Close leaves the engine usable.
  EXPECT_FALSE(engine->Close());
  EXPECT_FALSE(engine->CreateTimer(Config(Seconds(1))));
  EXPECT_TRUE(engine->HasTimer());
}

// ---- Callbacks ----

TEST_F(EngineTest, HooksRunInRegistrationOrderAndRemovalKeepsTheRest) {
  // The fixture's R is removed so that only R1 to R3 show up in the journal.
  engine->RemoveCallbacks(record);
  auto r1 = journal.Record("R1"), r2 = journal.Record("R2"), r3 = journal.Record("R3");
  engine->AddCallbacks(r1);
  engine->AddCallbacks(r2);
  engine->AddCallbacks(r3);
  // Removing the middle record must leave R1 and R3 in their original order.
  engine->RemoveCallbacks(r2);
  Arm();
  ASSERT_FALSE(engine->CancelTimer());
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"R1:configured", "R3:configured", "R1:removed", "R3:removed"}));
}

TEST_F(EngineTest, DuplicatesRunTwiceAndOneRemovalLeavesOne) {
  // Adding the same pointer again gives a second entry, not a replacement.
  engine->AddCallbacks(record);  // now twice
  Arm();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:configured"}));
  journal.Clear();
  // One removal takes away only one of the two entries.
  engine->RemoveCallbacks(record);
  ASSERT_FALSE(engine->CancelTimer());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:removed"}));
}

TEST_F(EngineTest, RemovalIsByIdentity) {
  // The copy holds the same hooks, which also write "R:" entries. If removal compared contents, R
  // would disappear from the journal.
  auto lookalike = std::make_shared<timer::Callbacks>(*record);  // equal contents, another record
  engine->RemoveCallbacks(lookalike);
  // Removing a null pointer that was never added changes nothing.
  engine->RemoveCallbacks(nullptr);
  Arm();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured"}));
}

TEST_F(EngineTest, NullRecordsAndAbsentHooksAreSkipped) {
  engine->RemoveCallbacks(record);
  // A null record in the list is passed over when hooks run.
  engine->AddCallbacks(nullptr);
  auto onlyRemoved = std::make_shared<timer::Callbacks>();
  // This record has only OnTimerRemoved, so it shows up in no other event.
  onlyRemoved->OnTimerRemoved = journal.Hook("only:removed");
  engine->AddCallbacks(onlyRemoved);
  engine->AddCallbacks(record);

  // With no players listed, the expiry pauses nobody but still reports OnFired.
  service->SetPlayers({});
  Arm();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured"}));
  Expire();
  // onlyRemoved was registered before R, so its removed hook runs first.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "only:removed", "R:removed"}));

  // Removing the null entry leaves the others working.
  engine->RemoveCallbacks(nullptr);
  journal.Clear();
  Arm();
  ASSERT_FALSE(engine->Close());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "only:removed", "R:removed"}));
}

// ---- Firing ----

TEST_F(EngineTest, ExpiryPausesOnlyPlayingPlayersInListOrder) {
  // p5 reports "playing" in lower case and is not paused, so the status must match "Playing"
  // exactly.
  service->SetPlayers({Player("p1", "Playing"), Player("p2", "Paused"), Player("p3", "Stopped"),
                       Player("p4", "Playing"), Player("p5", "playing")});
  Arm();
  Expire();
  EXPECT_EQ(service->Paused(), (std::vector<std::string>{kP1, kP4}));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  // Two names joined with a comma and a space are logged in quotes.
  EXPECT_EQ(
      log.Records(),
      (std::vector<std::string>{"INFO Timer fired paused=\"org.mpris.MediaPlayer2.p1, org.mpris.MediaPlayer2.p4\""}));
}

// A firing leaves one INFO line naming the players it paused, in listing
// order; a player whose Pause failed is not among them. The wind-down hears
// of the same players before OnFired, also when another Pause failed.
TEST_F(EngineTest, FiringLogsAndReportsThePlayersItPaused) {
  struct Case {
    const char* name;
    std::vector<dto::PlayerState> players;
    std::vector<std::string> failing;
    std::string wantLine;
    std::vector<std::string> wantPaused;
  };
  // A single name is logged without quotes, and an empty list is logged as a pair of quotes.
  const Case cases[] = {
      {"two paused",
       {Player("p1", "Playing"), Player("p2", "Paused"), Player("p3", "Playing")},
       {},
       "INFO Timer fired paused=\"org.mpris.MediaPlayer2.p1, org.mpris.MediaPlayer2.p3\"",
       {kP1, kP3}},
      {"one failed",
       {Player("p1", "Playing"), Player("p3", "Playing")},
       {kP1},
       "INFO Timer fired paused=org.mpris.MediaPlayer2.p3",
       {kP3}},
      {"nobody playing", {Player("p2", "Paused")}, {}, "INFO Timer fired paused=\"\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh service and engine, so pause failures from one case do not carry
    // over. The fixture's R record is not added to these engines.
    service = std::make_shared<FakeControlService>();
    engine = timer::New(service, log.Logger(), scheduler);
    std::vector<std::string> events;
    auto cb = std::make_shared<timer::Callbacks>();
    // The OnPlayersPaused hook checks the list it is given and that the timer can still be read at
    // that point.
    cb->OnPlayersPaused = [&](const std::vector<std::string>& paused) {
      events.push_back("paused");
      EXPECT_EQ(paused, c.wantPaused);
      EXPECT_NE(engine->GetTimer(), nullptr);  // the fired timer's choices are still there to read
    };
    cb->OnFired = [&] { events.push_back("fired"); };
    engine->AddCallbacks(cb);
    log.Clear();
    for (const std::string& name : c.failing) service->FailPause(name, base::Error::New("no"));
    service->SetPlayers(c.players);
    Arm();
    Expire();
    EXPECT_EQ(log.RecordsWith("INFO"), std::vector<std::string>{c.wantLine});
    std::vector<std::string> want;
    // "paused" is expected only when somebody was paused, and "fired" only when no Pause failed.
    // The "one failed" case therefore expects "paused" alone.
    if (!c.wantPaused.empty()) want.push_back("paused");
    if (c.failing.empty()) want.push_back("fired");
    EXPECT_EQ(events, want);
  }
}

// No players are set here, yet the expiry still reports fired and removes the timer.
TEST_F(EngineTest, ExpiryWithNoPlayerStillReportsFired) {
  Arm();
  Expire();
  EXPECT_TRUE(service->Paused().empty());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
}

struct WaitCase {
  const char* name;
  std::vector<dto::PlayerState> players;
  std::optional<Duration> maxWait;
  // The delay of the shot that the first expiry reschedules.
  Duration wantDelay;
  std::vector<std::string> wantLog;
};

// The second expiry comes 150 ms before the first track's end, so the pause
// lands before the next track starts; never before the first expiry, and
// exactly at the bound when the maximum wait cuts the track short.
TEST_F(EngineTest, WaitForTrackFinishReschedulesJustBeforeTheFirstEnd) {
  // Traced through the cases: 30 s left gives 29.85 s. An end past the 60 s bound, even by 1 µs,
  // gives exactly 60 s. An end of exactly 60 s stays unbounded and gives 59.85 s. An unknown
  // length (0) gives zero. 100 ms left clamps to zero, and margin plus 1 µs gives 1 µs. A 60 s
  // track at rate 2.0 lasts 30 s and gives 29.85 s.
  const Duration margin = milliseconds(150);
  const WaitCase cases[] = {
      {"earliest of two", {PlayingWithLeft("p1", Seconds(200)), PlayingWithLeft("p2", Seconds(30))}, std::nullopt,
       Seconds(30) - margin, {kRescheduling}},
      {"bounded by max wait", {PlayingWithLeft("p1", Seconds(200))}, Seconds(60), Seconds(60),
       {kRescheduling, kBoundedByMax}},
      {"just past max wait", {PlayingWithLeft("p1", Seconds(60) + microseconds(1))}, Seconds(60), Seconds(60),
       {kRescheduling, kBoundedByMax}},
      {"end equal to max wait", {PlayingWithLeft("p1", Seconds(60))}, Seconds(60), Seconds(60) - margin,
       {kRescheduling}},
      {"end within max wait", {PlayingWithLeft("p1", Seconds(20))}, Seconds(60), Seconds(20) - margin,
       {kRescheduling}},
      {"max wait zero", {PlayingWithLeft("p1", Seconds(20))}, Duration::zero(), Duration::zero(),
       {kRescheduling, kBoundedByMax}},
      {"unknown length", {PlayingWithLeft("p1", Seconds(200)), Player("p2", "Playing", 5'000'000, 0)}, std::nullopt,
       Duration::zero(), {kRescheduling}},
      {"less left than the margin", {PlayingWithLeft("p1", milliseconds(100))}, std::nullopt, Duration::zero(),
       {kRescheduling}},
      {"exactly the margin left", {PlayingWithLeft("p1", margin)}, std::nullopt, Duration::zero(), {kRescheduling}},
      {"just over the margin", {PlayingWithLeft("p1", margin + microseconds(1))}, std::nullopt, microseconds(1),
       {kRescheduling}},
      {"rate counts", {Player("p1", "Playing", 0, 60'000'000, 2.0)}, std::nullopt, Seconds(30) - margin,
       {kRescheduling}},
      {"paused players do not count", {Player("p1", "Paused", 0, 1'000'000), PlayingWithLeft("p2", Seconds(100))},
       std::nullopt, Seconds(100) - margin, {kRescheduling}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    journal.Clear();
    service->SetPlayers(c.players);
    Arm(true, c.maxWait);
    // The firing is late: the wait still counts from the expiry itself.
    scheduler.Jump(Seconds(75));
    // The shot runs 15 s late, yet wantDelay is the same as for an on-time expiry, because the
    // remaining track time is read at the expiry.
    scheduler.ExpireLast();

    EXPECT_EQ(log.Records(), c.wantLog);
    EXPECT_EQ(scheduler.Last()->delay, c.wantDelay);
    // The first expiry only reschedules and pauses nobody.
    EXPECT_TRUE(service->Paused().empty());
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured"}));
    EXPECT_TRUE(engine->HasTimer());
    EXPECT_FALSE(engine->Firing());
    // Each case cancels so that the next one can arm.
    ASSERT_FALSE(engine->CancelTimer());
  }
}

// What `status` shows while the engine waits: the estimated end of the first
// track to end, not the pause just before it nor the bound of the wait.
TEST_F(EngineTest, TrackEndIsKnownOnlyWhileWaitingForIt) {
  for (std::optional<Duration> maxWait : {std::optional<Duration>(), std::optional<Duration>(Seconds(10))}) {
    SCOPED_TRACE(maxWait ? "bounded" : "unbounded");
    // No TrackEnd is known before anything is armed.
    EXPECT_EQ(engine->TrackEnd(), std::nullopt);
    service->SetPlayers({PlayingWithLeft("p1", Seconds(200)), PlayingWithLeft("p2", Seconds(30))});
    Arm(true, maxWait);
    EXPECT_EQ(engine->TrackEnd(), std::nullopt) << "armed, not yet waiting";
    Expire();
    // The earliest end, p2's 30 s after the expiry. It is not the pause 150 ms before it, and in
    // the bounded case it is not the 10 s bound.
    EXPECT_EQ(engine->TrackEnd(), scheduler.Now() + Seconds(30));
    ASSERT_FALSE(engine->CancelTimer());
    EXPECT_EQ(engine->TrackEnd(), std::nullopt);
  }
  // A timer that does not wait for the track end never has one.
  Arm(false);
  Expire();
  EXPECT_EQ(engine->TrackEnd(), std::nullopt);
}

TEST_F(EngineTest, SecondExpiryPausesWhatPlaysThen) {
  ReachWaitingForFinish();
  std::shared_ptr<const dto::TimerConfig> armed = engine->GetTimer();
  ASSERT_NE(armed, nullptr);
  EXPECT_TRUE(armed->WaitForTrackFinish);
  // While the engine waits for the track end, the timer still exists, so a new one is refused.
  EXPECT_TRUE(base::Is(engine->CreateTimer(Config(Seconds(5))), timer::ErrTimerAlreadyExists));

  // p1 stopped meanwhile, p2 and p3 started.
  service->SetPlayers({Player("p1", "Stopped"), Player("p2", "Playing"), Player("p3", "Playing")});
  // 30 s covers the 29.85 s delay of the rescheduled shot.
  scheduler.Jump(Seconds(30));
  scheduler.ExpireLast();
  EXPECT_EQ(service->Paused(), (std::vector<std::string>{kP2, kP3}));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{
                kRescheduling, "INFO Timer fired paused=\"org.mpris.MediaPlayer2.p2, org.mpris.MediaPlayer2.p3\""}));
  EXPECT_EQ(engine->GetTimer(), nullptr);
}

TEST_F(EngineTest, FailedListingRemovesTheTimerAndLogsTheWrappedError) {
  enum class Stage { PlainExpiry, FirstWaitingExpiry, SecondExpiry };
  for (Stage stage : {Stage::PlainExpiry, Stage::FirstWaitingExpiry, Stage::SecondExpiry}) {
    SCOPED_TRACE(static_cast<int>(stage));
    // A default base::Error, which the engine takes as no error, clears the failure left by the
    // previous stage. This lets ReachWaitingForFinish list the players.
    service->FailListing({});
    if (stage == Stage::SecondExpiry) {
      ReachWaitingForFinish();
    } else {
      Arm(stage == Stage::FirstWaitingExpiry);
    }
    log.Clear();
    journal.Clear();
    service->FailListing(base::Error::New("bus is gone"));
    Expire();
    // The listing error comes out wrapped twice, each layer adding its own prefix.
    EXPECT_EQ(log.Records(),
              (std::vector<std::string>{"ERROR failed getting active players: failed getting players: bus is gone"}));
    // Only the removed hook runs: a failed listing never reports fired.
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:removed"}));
    EXPECT_FALSE(engine->HasTimer());
    EXPECT_TRUE(service->Paused().empty());
  }
}

// One player that cannot be paused does not keep the others playing: every
// playing player is asked, each failure is logged in listing order, and the
// client learns of the failure by the missing OnFired.
TEST_F(EngineTest, FailedPauseDoesNotStopTheOthers) {
  // The media service names the player itself, so its words appear twice.
  auto failure = [](const std::string& name) { return "failed pausing player " + name + ": no reply"; };
  auto line = [&](const std::string& name) { return "ERROR failed pausing player " + name + ": " + failure(name); };
  struct Case {
    const char* name;
    bool wait;
    std::vector<std::string> failing;
    std::vector<std::string> answerOrder;  // held pauses answered in this order; empty: at once
  };
  const Case cases[] = {
      {"middle one fails", false, {kP2}, {}},
      {"middle one fails at the track end", true, {kP2}, {}},
      {"two fail, answered in reverse", false, {kP1, kP3}, {kP3, kP2, kP1}},
      {"all fail", false, {kP1, kP2, kP3}, {kP2, kP1, kP3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service = std::make_shared<FakeControlService>();
    engine = timer::New(service, log.Logger(), scheduler);
    engine->AddCallbacks(record);
    log.Clear();
    journal.Clear();
    for (const std::string& name : c.failing) service->FailPause(name, base::Error::New(failure(name)));
    // p4 is paused and never asked. p3 comes after it, so the asks go out in listing order p1, p2,
    // p3.
    service->SetPlayers({PlayingWithLeft("p1", Seconds(10)), PlayingWithLeft("p2", Seconds(10)),
                         Player("p4", "Paused"), PlayingWithLeft("p3", Seconds(10))});
    // Pauses are held only when a case gives an answer order. Otherwise every Pause answers at
    // once.
    if (!c.answerOrder.empty()) service->HoldPauses();
    Arm(c.wait);
    Expire();
    // The first expiry reschedules to 9.85 s, so a 10 s jump reaches the second expiry, which is
    // the one that pauses.
    if (c.wait) {
      scheduler.Jump(Seconds(10));
      scheduler.ExpireLast();
    }
    for (const std::string& name : c.answerOrder) {
      // The firing lasts until the last held Pause is answered, whatever the order of the answers.
      EXPECT_TRUE(engine->Firing());
      service->AnswerPause(name);
    }
    EXPECT_FALSE(engine->Firing());
    // Paused() records every ask, failed ones included.
    EXPECT_EQ(service->Paused(), (std::vector<std::string>{kP1, kP2, kP3}));
    std::vector<std::string> wantLog;
    if (c.wait) wantLog.push_back(kRescheduling);
    std::vector<std::string> paused;
    for (const std::string& name : {kP1, kP2, kP3}) {
      if (std::find(c.failing.begin(), c.failing.end(), name) == c.failing.end()) paused.push_back(name);
    }
    wantLog.push_back("INFO Timer fired paused=" + base::LogValue(joined(paused)).Text());
    // Error lines come after the INFO line and in listing order, even when the answers came back
    // in reverse.
    for (const std::string& name : c.failing) wantLog.push_back(line(name));
    EXPECT_EQ(log.Records(), wantLog);
    // Any failed Pause costs OnFired, but the timer is still removed.
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:removed"}));
    EXPECT_FALSE(engine->HasTimer());
  }
}

// A firing pauses a player as soon as the listing reports it playing, not
// after every other player has been read; the firing ends with the last
// Pause, and OnFired comes only then.
TEST_F(EngineTest, PausesAreSentAsTheListingReportsThemAndAllAwaited) {
  service->SetPlayers({Player("p1", "Playing"), Player("p2", "Playing")});
  service->HoldListings();
  service->HoldPauses();
  Arm();
  Expire();
  // The firing is stuck on one listing, and no pause has been sent yet.
  ASSERT_EQ(service->HeldListings(), 1u);
  EXPECT_TRUE(engine->Firing());
  service->AnswerListing();
  // Both asks go out before either is answered.
  EXPECT_EQ(service->Paused(), (std::vector<std::string>{kP1, kP2})) << "both asked at once";
  // Answering p2 first does not end the firing, since p1's answer is still awaited.
  service->AnswerPause(kP2);
  EXPECT_TRUE(engine->Firing());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured"}));
  service->AnswerPause(kP1);
  EXPECT_FALSE(engine->Firing());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
}

// A listing that reports nobody early still gets every playing player paused.
TEST_F(EngineTest, PlayersOnlyInTheListAreStillPaused) {
  // The fake reports no player while the listing is in progress, so only the final list can lead
  // to pauses.
  service->ReportPlayingEarly(false);
  service->SetPlayers({Player("p1", "Playing"), Player("p2", "Stopped"), Player("p3", "Playing")});
  Arm();
  Expire();
  EXPECT_EQ(service->Paused(), (std::vector<std::string>{kP1, kP3}));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
}

// ---- Requests during a firing ----

// Requests that come while a firing waits for the bus are parked and run,
// in arrival order, once the firing has ended and its hooks have run.
TEST_F(EngineTest, RequestsDuringAFiringRunAfterItInArrivalOrder) {
  service->SetPlayers({Player("p1", "Playing")});
  service->HoldPauses();
  Arm();
  Expire();
  ASSERT_TRUE(engine->Firing());
  journal.Clear();

  std::vector<std::string> answers;
  // This runs after the firing removed its timer, so it reports "none".
  engine->Submit([&] { answers.push_back(engine->HasTimer() ? "has" : "none"); });
  engine->Submit([&] {
    base::Error err = engine->CancelTimer();
    answers.push_back(err ? err.Message() : "cancelled");
  });
  engine->Submit([&] {
    base::Error err = engine->CreateTimer(Config(Seconds(30)));
    answers.push_back(err ? err.Message() : "created");
    // A request submitted by a parked one queues behind those parked before it.
    engine->Submit([&] { answers.push_back("nested"); });
  });
  engine->Submit([&] {
    base::Error err = engine->CreateTimer(Config(Seconds(30)));
    answers.push_back(err ? err.Message() : "created");
  });
  EXPECT_TRUE(answers.empty()) << "nothing may run while the firing waits";
  EXPECT_TRUE(journal.Entries().empty());

  service->AnswerPause(kP1);
  EXPECT_FALSE(engine->Firing());
  // The second create finds the timer made by the third request.
  EXPECT_EQ(answers, (std::vector<std::string>{"none", "timer not found", "created", "timer already exists", "nested"}));
  // The firing's hooks run before any parked request, so R:configured from the third request comes
  // last.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:fired", "R:removed", "R:configured"}));

  // Once idle, a request runs at once.
  bool ran = false;
  engine->Submit([&] { ran = true; });
  // With no firing in progress, Submit runs the request before it returns.
  EXPECT_TRUE(ran);
}

TEST_F(EngineTest, CloseDuringAFiringWaitsForIt) {
  service->SetPlayers({PlayingWithLeft("p1", Seconds(30))});
  service->HoldListings();
  Arm(true);
  Expire();
  ASSERT_TRUE(engine->Firing());
  base::Error closeErr = base::Error::New("not run");
  // Close is parked, so the timer survives until the listing answers.
  engine->Submit([&] { closeErr = engine->Close(); });
  EXPECT_TRUE(engine->HasTimer());
  service->AnswerListing();
  // The firing rescheduled for the track end, then Close removed the timer.
  EXPECT_FALSE(closeErr) << closeErr.Message();
  EXPECT_FALSE(engine->HasTimer());
  // Nothing was paused during the wait, so Close reports removed without fired.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:removed"}));
  EXPECT_EQ(log.Records(), (std::vector<std::string>{kRescheduling}));
  // Close also stops the shot that the firing rescheduled.
  EXPECT_TRUE(scheduler.Stopped(scheduler.Last()));
}

// Events reach every record in the order the engine produced them, each
// event to all records before the next event.
TEST_F(EngineTest, HooksFollowTheOrderOfEvents) {
  // S is registered after R, so in every pair R comes before S.
  auto second = journal.Record("S");
  engine->AddCallbacks(second);
  service->SetPlayers({Player("p1", "Playing")});
  Arm();
  Expire();
  ASSERT_FALSE(engine->CreateTimer(Config(Seconds(5))));
  ASSERT_FALSE(engine->CancelTimer());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "S:configured", "R:fired", "S:fired",
                                                         "R:removed", "S:removed", "R:configured", "S:configured",
                                                         "R:removed", "S:removed"}));
}

// A front-end whose hook throws (an allocation for its clients failed) loses
// that event; the engine and the other front-ends go on.
TEST_F(EngineTest, ThrowingHookCostsOnlyItsOwnEvent) {
  auto throwing = std::make_shared<timer::Callbacks>();
  // The exception stands for a front-end that failed inside its hook.
  throwing->OnFired = [] { throw std::bad_alloc(); };
  engine->RemoveCallbacks(record);
  engine->AddCallbacks(throwing);
  // R is registered after the throwing record, so the test shows that later records still hear the
  // event.
  engine->AddCallbacks(record);
  service->SetPlayers({Player("p1", "Playing")});
  service->HoldPauses();
  Arm();
  Expire();
  bool parkedRan = false;
  engine->Submit([&] { parkedRan = true; });
  service->AnswerPause(kP1);
  EXPECT_FALSE(engine->Firing());
  // The parked request runs even though a hook threw while the firing ended.
  EXPECT_TRUE(parkedRan);
  EXPECT_FALSE(engine->HasTimer());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  // The error line names the exception type.
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"INFO Timer fired paused=org.mpris.MediaPlayer2.p1",
                                                     "ERROR failed notifying a front-end error=std::bad_alloc"}));
}

TEST_F(EngineTest, DroppingTheEngineMidFiringIgnoresLateAnswers) {
  service->SetPlayers({Player("p1", "Playing")});
  service->HoldPauses();
  Arm();
  Expire();
  journal.Clear();
  // The engine is dropped while its Pause is still held.
  engine.reset();
  service->AnswerPause(kP1);  // reaches no engine
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_TRUE(log.Records().empty());
}

// ---- A firing belongs to the one-shot timer that scheduled it ----

TEST_F(EngineTest, FiringOfACancelledTimerDoesNothing) {
  service->SetPlayers({Player("p1", "Playing")});
  Arm();
  auto shot = scheduler.Last();
  ASSERT_FALSE(engine->CancelTimer());
  journal.Clear();
  // Run executes even a stopped shot, standing for an expiry the loop had already dispatched.
  scheduler.Run(shot);  // it had already expired when the cancel ran
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"WARN timer not found"}));
  EXPECT_TRUE(journal.Entries().empty());
  // A stale expiry must not even list the players.
  EXPECT_EQ(service->Listings(), 0);
  EXPECT_TRUE(service->Paused().empty());
}

TEST_F(EngineTest, StaleFiringNeverActsOnANewerTimer) {
  service->SetPlayers({Player("p1", "Playing")});
  Arm();
  auto stale = scheduler.Last();
  ASSERT_FALSE(engine->CancelTimer());
  // The newer timer waits 600 s for the track end, so running its shot only reschedules.
  ASSERT_FALSE(engine->CreateTimer(Config(Seconds(600), true)));
  auto current = scheduler.Last();
  std::shared_ptr<const dto::TimerConfig> armed = engine->GetTimer();
  journal.Clear();

  scheduler.Run(stale);
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"WARN timer not found"}));
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_EQ(service->Listings(), 0);
  EXPECT_TRUE(engine->HasTimer());
  EXPECT_EQ(engine->GetTimer(), armed);
  // The stale run must leave the newer timer's shot pending.
  EXPECT_FALSE(scheduler.Stopped(current));

  // The newer timer still fires as its own.
  log.Clear();
  scheduler.Run(current);
  EXPECT_EQ(log.Records(), (std::vector<std::string>{kRescheduling}));
}

TEST_F(EngineTest, ExpiryOfTheFirstShotAfterReschedulingIsStale) {
  ReachWaitingForFinish();
  // At(0) is the first shot this test scheduled, the one Arm made, which the rescheduling
  // replaced.
  auto first = scheduler.At(0);
  log.Clear();
  journal.Clear();
  scheduler.Run(first);  // a duplicate expiry of the replaced one-shot timer
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"WARN timer not found"}));
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_TRUE(engine->HasTimer());
}

// The loop never runs work whose handle is gone, so the engine's expiry
// dies with it.
TEST_F(EngineTest, DroppingTheEngineStopsItsPendingExpiry) {
  Arm();
  auto shot = scheduler.Last();
  engine.reset();
  EXPECT_TRUE(scheduler.Stopped(shot));
  // Pending() counts shots that are neither stopped nor run, so the engine left nothing behind.
  EXPECT_EQ(scheduler.Pending(), 0u);
}

}  // namespace
}  // namespace hushmere::testing
