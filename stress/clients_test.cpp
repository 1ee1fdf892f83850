// Many clients, clients that never read, and clients that come and go: what
// every client receives, and what the daemon keeps.
#include <sys/socket.h>

#include <algorithm>

#include "harness.h"

namespace hushmere::stress {
namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at fraction q (0..1) of sorted values.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Connects n clients and has each answered once, so that each is surely
// among the clients that events go to.
void greetCrowd(Crowd& crowd, const std::string& path, size_t n) {
  std::string err;
  ASSERT_TRUE(crowd.Connect(path, n, &err)) << "connecting client " << crowd.Size() << ": " << err;
  ASSERT_TRUE(crowd.SendAll("has"));
  ASSERT_TRUE(crowd.PumpUntil([&] { return crowd.WithLines(1) == n; }, 60s))
      << crowd.WithLines(1) << " of " << n << " clients answered";
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(crowd.Lines(i)[0].text, kHasNone) << "client " << i;
}

// Starts the pair loops and reads the crowd until their pairs are done, so
// that the daemon never waits on the crowd. Every looping client is
// connected and answered before the first loop starts, or it could miss the
// events of loops that started before it came.
std::vector<std::unique_ptr<PairLoop>> runPairsWhilePumping(Crowd& crowd, const std::string& path, size_t loops,
                                                            size_t pairs) {
  std::vector<std::unique_ptr<PairLoop>> running;
  for (size_t w = 0; w < loops; ++w) running.push_back(std::make_unique<PairLoop>(path, pairs));
  for (auto& l : running) l->Start();
  for (auto& l : running) {
    while (!l->PairsDone()) crowd.Pump(10ms);
  }
  return running;
}

// ---------------------------------------------------------------------------
// 1,000 clients connected; a few clients create and cancel in a loop. Every
// client gets every event, each one whole; every command gets its answer.

using ManyClients = Scenario;

TEST_F(ManyClients, ThousandGetEveryAnswerAndEveryEventWhole) {
  constexpr size_t kClients = 1000, kLoops = 4, kPairs = 150;
  ASSERT_GE(RaiseFdLimit(kClients + 512), static_cast<long>(kClients + 512));
  StartDaemon();
  Sampler sampler(Pid());
  Crowd crowd;
  greetCrowd(crowd, path, kClients);
  if (HasFatalFailure()) return;
  if (auto connected = ReadSettled(Pid())) {
    Figure("daemon threads, 1,000 clients connected", static_cast<double>(connected->threads), "");
    Figure("daemon RSS, 1,000 clients connected", static_cast<double>(connected->rssKiB), "KiB");
  }

  auto started = Clock::now();
  std::vector<std::unique_ptr<PairLoop>> loops = runPairsWhilePumping(crowd, path, kLoops, kPairs);
  size_t creates = 0, cancels = 0;
  for (const auto& l : loops) {
    EXPECT_EQ(l->Result().unexpected, 0u) << "first: " << l->Result().firstUnexpected;
    creates += l->Result().creates;
    cancels += l->Result().cancels;
  }
  ASSERT_GT(creates, 0u);
  const size_t events = creates + cancels;
  // Every client: the answer to "has", then one line per event.
  bool all = crowd.PumpUntil([&] { return crowd.WithLines(1 + events) == kClients; }, 60s);
  Figure("events broadcast", static_cast<double>(events), "");
  Figure("time until every client had every event", ms(Clock::now() - started), "ms");
  Figure("daemon threads, peak", static_cast<double>(sampler.PeakThreads()), "");
  Figure("daemon RSS, peak", static_cast<double>(sampler.PeakRssKiB()), "KiB");
  EXPECT_TRUE(all) << crowd.WithLines(1 + events) << " of " << kClients << " clients got all " << events
                   << " events" << LogTail(*daemon);
  crowd.Pump(100ms);  // a line too many would show up now

  size_t short_ = 0, long_ = 0, malformed = 0, wrongCounts = 0, ended = 0;
  std::string example;
  for (size_t i = 0; i < kClients; ++i) {
    const auto& lines = crowd.Lines(i);
    size_t configured = 0, removed = 0;
    for (size_t k = 1; k < lines.size(); ++k) {
      if (!IsJsonObject(lines[k].text) || !IsEvent(lines[k].text)) {
        if (malformed++ == 0) example = lines[k].text;
      }
      configured += lines[k].text == kConfigured;
      removed += lines[k].text == kRemoved;
    }
    short_ += lines.size() < 1 + events;
    long_ += lines.size() > 1 + events;
    wrongCounts += configured != creates || removed != cancels;
    ended += crowd.Ended(i);
  }
  EXPECT_EQ(malformed, 0u) << "a line that is no whole event, e.g. " << example;
  EXPECT_EQ(short_, 0u) << "clients that missed events";
  EXPECT_EQ(long_, 0u) << "clients with lines too many";
  EXPECT_EQ(wrongCounts, 0u) << "clients whose events do not match " << creates << " creates and " << cancels
                             << " cancels";
  EXPECT_EQ(ended, 0u) << "clients disconnected by the daemon";

  // The looping clients get every event too, among their answers.
  for (auto& l : loops) {
    PairResult& r = l->Finish(events);
    EXPECT_EQ(r.client->Bad(), 0u);
    EXPECT_EQ(std::count(r.client->Events().begin(), r.client->Events().end(), kConfigured),
              static_cast<long>(creates));
    EXPECT_EQ(std::count(r.client->Events().begin(), r.client->Events().end(), kRemoved),
              static_cast<long>(cancels));
  }
  EXPECT_TRUE(ReadProc(Pid())) << "the daemon ended";
}

// ---------------------------------------------------------------------------
// One client arms and removes the timer in turn; the engine's order is thus
// Configured, Removed, Configured, ... Every client must see that order, and
// the commanding client each answer before the event its command caused.

using EventOrder = Scenario;

TEST_F(EventOrder, EveryClientSeesTheEngineOrder) {
  constexpr size_t kClients = 100, kPairs = 1000;
  StartDaemon();
  Crowd crowd;
  greetCrowd(crowd, path, kClients);
  if (HasFatalFailure()) return;

  std::vector<std::unique_ptr<PairLoop>> loops = runPairsWhilePumping(crowd, path, 1, kPairs);
  const size_t events = 2 * kPairs;
  bool all = crowd.PumpUntil([&] { return crowd.WithLines(1 + events) == kClients; }, 60s);
  PairResult& loop = loops[0]->Finish(events);
  ASSERT_EQ(loop.unexpected, 0u) << loop.firstUnexpected;
  ASSERT_EQ(loop.creates, kPairs);
  ASSERT_EQ(loop.cancels, kPairs);
  ASSERT_TRUE(all) << LogTail(*daemon);

  // Out of order: an event that is not the one the engine produced at that
  // place in the sequence.
  size_t clientsOutOfOrder = 0, misplaced = 0;
  for (size_t i = 0; i < kClients; ++i) {
    size_t here = 0;
    const auto& lines = crowd.Lines(i);
    for (size_t k = 1; k < lines.size(); ++k) here += lines[k].text != ((k - 1) % 2 == 0 ? kConfigured : kRemoved);
    clientsOutOfOrder += here > 0;
    misplaced += here;
  }
  // The commanding client: the answer to its greeting ("has"), then ok,
  // Configured, ok, Removed, ...
  const std::vector<std::string>& stream = loop.client->Stream();
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream[0], kHasNone) << "the greeting's answer comes first";
  size_t ownMisplaced = 0;
  for (size_t k = 1; k < stream.size(); ++k) {
    const size_t i = k - 1;
    std::string_view want = i % 2 == 0 ? kOk : (i % 4 == 1 ? kConfigured : kRemoved);
    ownMisplaced += stream[k] != want;
  }
  Figure("clients that saw events out of order", static_cast<double>(clientsOutOfOrder), "of 100");
  Figure("events out of place, all clients", static_cast<double>(misplaced), "of 200000");
  Figure("commanding client: lines out of place", static_cast<double>(ownMisplaced), "of 4000");
  EXPECT_EQ(stream.size(), 1 + 4 * kPairs) << "the commanding client's lines: the greeting, then 4 per pair";
  EXPECT_EQ(clientsOutOfOrder, 0u);
  EXPECT_EQ(ownMisplaced, 0u) << "an answer must come before the event its command caused";
}

// ---------------------------------------------------------------------------
// Clients that never read while others work: how long the others' events are
// held up, and what the daemon's threads and memory do meanwhile and after.

struct StalledCase {
  const char* name;
  size_t stalled;
};

class StalledClients : public Scenario, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StalledClients, DoNotHoldUpOtherClientsEvents) {
  constexpr size_t kReaders = 20, kPairs = 1000;
  StartDaemon();
  auto empty = ReadSettled(Pid());
  ASSERT_TRUE(empty);
  // The clients that stop reading came first: a daemon that writes to its
  // clients one after another in the order they came meets them first.
  // Each is answered once, so it surely is a client, and then reads nothing.
  std::vector<std::unique_ptr<testing::SocketClient>> stalled;
  for (size_t i = 0; i < GetParam().stalled; ++i) {
    stalled.push_back(testing::SocketClient::Connect(path));
    ASSERT_TRUE(stalled.back());
    ASSERT_EQ(stalled.back()->Request("has"), std::optional<std::string>(kHasNone));
  }
  Crowd readers;
  greetCrowd(readers, path, kReaders);
  if (HasFatalFailure()) return;
  auto idle = ReadSettled(Pid());
  ASSERT_TRUE(idle);
  Sampler sampler(Pid());

  auto started = Clock::now();
  std::vector<std::unique_ptr<PairLoop>> loops = runPairsWhilePumping(readers, path, 1, kPairs);
  const size_t events = loops[0]->Result().creates + loops[0]->Result().cancels;
  bool all = readers.PumpUntil([&] { return readers.WithLines(1 + events) == kReaders; }, 90s);
  auto workDone = Clock::now();
  PairResult& loop = loops[0]->Finish(events);
  EXPECT_EQ(loop.unexpected, 0u) << loop.firstUnexpected;
  auto during = ReadProc(Pid());
  ASSERT_TRUE(during) << "the daemon ended" << LogTail(*daemon);
  EXPECT_TRUE(all) << readers.WithLines(1 + events) << " of " << kReaders << " readers got all " << events
                   << " events";

  // The delay of each event at each reader: from the sending of the command
  // that caused it to its arrival. The j-th "Configured" belongs to the j-th
  // successful create, whatever order the events came in.
  std::vector<double> delays;
  for (size_t i = 0; i < kReaders; ++i) {
    size_t c = 0, r = 0;
    for (const Crowd::Line& l : readers.Lines(i)) {
      if (l.text == kConfigured && c < loop.createSent.size()) delays.push_back(ms(l.at - loop.createSent[c++]));
      if (l.text == kRemoved && r < loop.cancelSent.size()) delays.push_back(ms(l.at - loop.cancelSent[r++]));
    }
  }
  double maxDelay = quantile(delays, 1.0);
  const std::string n = std::to_string(GetParam().stalled);
  Figure("stalled clients", static_cast<double>(GetParam().stalled), "");
  Figure("events", static_cast<double>(events), "");
  Figure("event delay at the other clients, median", quantile(delays, 0.5), "ms");
  Figure("event delay at the other clients, p99", quantile(delays, 0.99), "ms");
  Figure("event delay at the other clients, max", maxDelay, "ms");
  Figure("time for all events to reach the other clients", ms(workDone - started), "ms");
  Figure("daemon threads, no client", static_cast<double>(empty->threads), "");
  Figure("daemon threads, all clients connected", static_cast<double>(idle->threads), "");
  Figure("daemon threads, peak while stalled", static_cast<double>(sampler.PeakThreads()), "");
  Figure("daemon RSS, no client", static_cast<double>(empty->rssKiB), "KiB");
  Figure("daemon RSS, all clients connected", static_cast<double>(idle->rssKiB), "KiB");
  Figure("daemon RSS, peak while stalled", static_cast<double>(sampler.PeakRssKiB()), "KiB");

  // After: the stalled clients still connected and silent, nothing asked.
  // Threads may take a moment to wind down.
  const long threadBound = idle->threads + 2;
  testing::WaitFor([&] {
    auto r = ReadProc(Pid());
    return r && r->threads <= threadBound;
  }, 20s);
  auto after = ReadProc(Pid());
  ASSERT_TRUE(after) << "the daemon ended" << LogTail(*daemon);
  Figure("daemon threads, after", static_cast<double>(after->threads), "");
  Figure("daemon RSS, after", static_cast<double>(after->rssKiB), "KiB");

  // What the daemon promises: a client that does not read costs the others
  // no waiting worth speaking of, and no thread per event.
  EXPECT_LT(maxDelay, 1000.0) << "other clients' events held up by " << n << " client(s) that never read";
  EXPECT_LE(sampler.PeakThreads(), threadBound) << "threads grew with the load (before it: " << idle->threads << ")";
  EXPECT_LE(after->threads, threadBound);
}

INSTANTIATE_TEST_SUITE_P(Stress, StalledClients,
                         ::testing::Values(StalledCase{"OneClientNeverReads", 1},
                                           StalledCase{"ThreeClientsNeverRead", 3}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Clients that come and go: descriptors and threads back where they were,
// and memory within a little of it.

using ConnectCycles = Scenario;

TEST_F(ConnectCycles, TenThousandLeaveNothingBehind) {
  constexpr int kCycles = 10000, kLanes = 4, kWarmUp = 300;
  StartDaemon();
  // A cycle: connect, then one of: leave at once; ask and read the answer;
  // leave halfway through a line.
  auto cycle = [this](int i) {
    auto c = testing::SocketClient::Connect(path);
    if (!c) return false;
    switch (i % 3) {
      case 0:
        return true;
      case 1:
        return c->Request("has") == std::optional<std::string>(kHasNone);
      default:
        return c->Send("ha");
    }
  };
  auto settled = [&](const ProcReading& want) {
    return testing::WaitFor([&] {
      auto r = ReadProc(Pid());
      return r && r->fds <= want.fds && r->threads <= want.threads;
    }, 20s);
  };
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(cycle(i)) << "warm-up cycle " << i << LogTail(*daemon);
  auto base = ReadSettled(Pid());
  ASSERT_TRUE(base);

  std::atomic<int> failed{0};
  std::atomic<int> next{0};
  auto started = Clock::now();
  std::vector<std::thread> lanes;
  for (int l = 0; l < kLanes; ++l) {
    lanes.emplace_back([&] {
      for (int i; (i = next++) < kCycles;) {
        if (!cycle(i)) ++failed;
      }
    });
  }
  for (auto& t : lanes) t.join();
  Figure("cycles", kCycles, "");
  Figure("time for all cycles", ms(Clock::now() - started), "ms");
  EXPECT_EQ(failed.load(), 0) << "cycles that could not connect or got no answer" << LogTail(*daemon);

  bool back = settled(*base);
  auto after = ReadProc(Pid());
  ASSERT_TRUE(after) << "the daemon ended" << LogTail(*daemon);
  Figure("daemon fds, before", static_cast<double>(base->fds), "");
  Figure("daemon fds, after", static_cast<double>(after->fds), "");
  Figure("daemon threads, before", static_cast<double>(base->threads), "");
  Figure("daemon threads, after", static_cast<double>(after->threads), "");
  Figure("daemon RSS, before", static_cast<double>(base->rssKiB), "KiB");
  Figure("daemon RSS, after", static_cast<double>(after->rssKiB), "KiB");
  Figure("daemon RSS, growth", static_cast<double>(after->rssKiB - base->rssKiB), "KiB");
  EXPECT_TRUE(back) << "fds " << base->fds << " -> " << after->fds << ", threads " << base->threads << " -> "
                    << after->threads;
  // Memory may move a little (allocator caches), never by a share of the
  // cycles: 10% of the resting size, and at least 512 KiB of slack.
  const long slack = std::max(512L, base->rssKiB / 10);
  EXPECT_LE(after->rssKiB, base->rssKiB + slack) << "RSS did not come back";

  auto c = testing::SocketClient::Connect(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Request("has"), std::optional<std::string>(kHasNone));
}

}  // namespace
}  // namespace hushmere::stress
