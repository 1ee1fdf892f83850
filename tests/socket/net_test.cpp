// The Unix-socket layer: errors that keep their code, the non-blocking calls
// the loop makes, the loop sources, and the line framing fed from the loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/socket_protocol.h"
#include "daemon/socket_file.h"
#include "net/conn.h"
#include "net/address.h"
#include "net/error.h"
#include "net/io.h"
#include "net/listener.h"
#include "net/watch.h"
#include "support/loop.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

TEST(NetErrors, KeepTheirCodeAndTheSystemsWords) {
  base::Error reset = net::ErrnoError("read", ECONNRESET);
  EXPECT_EQ(reset.Message(), "read: connection reset by peer");
  EXPECT_TRUE(net::IsErrno(reset, ECONNRESET));
  // The code survives being wrapped with "serving", so callers can test for a reset at any depth.
  EXPECT_TRUE(net::IsErrno(base::Error::Wrap("serving", reset), ECONNRESET)) << "also when wrapped";
  EXPECT_FALSE(net::IsErrno(reset, EPIPE));
  // Told by code, not by words.
  EXPECT_FALSE(net::IsErrno(base::Error::New("read: connection reset by peer"), ECONNRESET));
  EXPECT_TRUE(net::Errno(EMFILE).SameAs(net::Errno(EMFILE)));
  EXPECT_EQ(net::ErrnoError("accept", EMFILE).Message(), "accept: too many open files");
}

class NetTest : public ::testing::Test {
 protected:
  // A connected pair of non-blocking stream sockets.
  void SetUp() override {
    int fds[2];
    // The pair is non-blocking, so every read and write below returns at once.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = net::Fd(fds[0]);
    b = net::Fd(fds[1]);
  }

  TempDir tmp;
  net::Fd a, b;
};

TEST_F(NetTest, ReadAndWriteWithoutWaiting) {
  char buf[16];
  // An empty socket gives a would-block error instead of a wait.
  auto [none, wouldBlock] = net::ReadSome(a.Get(), buf, sizeof buf);
  EXPECT_TRUE(net::WouldBlock(wouldBlock)) << wouldBlock.Message();

  auto [n, err] = net::WriteSome(b.Get(), "hello");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 5u);
  const std::string_view parts[] = {" wo", "rld", "!"};
  // The three parts go out in one call: 3 + 3 + 1 = 7 bytes.
  auto [m, err2] = net::WriteSomeOf(b.Get(), parts);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(m, 7u);
  auto [got, err3] = net::ReadSome(a.Get(), buf, sizeof buf);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(std::string(buf, got), "hello world!");

  // A full socket takes nothing more for now.
  std::string chunk(64 * 1024, 'x');
  base::Error full;
  // Up to 1000 writes of 64 KiB each; the first error must be would-block, from the full buffer.
  for (int i = 0; i < 1000 && !full; ++i) full = net::WriteSome(b.Get(), chunk).err;
  EXPECT_TRUE(net::WouldBlock(full)) << full.Message();
}

TEST_F(NetTest, PeerThatLeavesIsToldByCode) {
  // Leaving with our bytes unread resets the connection; writing to it then
  // finds the pipe broken. Neither raises SIGPIPE.
  ASSERT_FALSE(net::WriteSome(a.Get(), "unread").err);
  // b goes with "unread" still queued, which makes the kernel reset the connection.
  b.Reset();
  char buf[8];
  base::Error readErr = net::ReadSome(a.Get(), buf, sizeof buf).err;
  EXPECT_TRUE(net::IsErrno(readErr, ECONNRESET)) << readErr.Message();
  base::Error writeErr = net::WriteSome(a.Get(), "x").err;
  EXPECT_TRUE(net::IsErrno(writeErr, EPIPE)) << writeErr.Message();
}

TEST_F(NetTest, DialFailuresKeepTheirCode) {
  // Dial reports a missing socket file as ENOENT, with the code kept.
  EXPECT_TRUE(net::IsErrno(net::Dial(tmp.File("none.sock"), std::chrono::seconds(1)).err, ENOENT));
  // A socket file nobody listens on any more, as a killed process leaves it.
  std::string stale = tmp.File("stale.sock");
  auto [addr, addrErr] = net::MakeAddress(stale);
  ASSERT_FALSE(addrErr);
  {
    // Closed when the block ends; the socket file stays with no listener, so connect is refused.
    net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len), 0);
    ASSERT_EQ(::listen(fd.Get(), 1), 0);
  }
  base::Error refused = net::Dial(stale, std::chrono::seconds(1)).err;
  EXPECT_TRUE(net::IsErrno(refused, ECONNREFUSED)) << refused.Message();
  EXPECT_EQ(refused.Message(), "connect: connection refused");
}

TEST_F(NetTest, TryAcceptTakesWhatIsPendingWithoutWaiting) {
  std::string path = tmp.File("l.sock");
  auto [listener, err] = net::Listen(path);
  ASSERT_FALSE(err) << err.Message();
  // With no client waiting, TryAccept returns would-block at once.
  EXPECT_TRUE(net::WouldBlock(listener->TryAccept().err));

  auto client = SocketClient::Connect(path);
  ASSERT_NE(client, nullptr);
  auto [fd, acceptErr] = listener->TryAccept();
  ASSERT_FALSE(acceptErr) << acceptErr.Message();
  // Accepted sockets come back non-blocking and close-on-exec.
  EXPECT_NE(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  auto [uid, uidErr] = net::PeerUid(fd.Get());
  EXPECT_FALSE(uidErr);
  EXPECT_EQ(uid, ::geteuid());

  EXPECT_FALSE(listener->Close());
  EXPECT_TRUE(base::Is(listener->TryAccept().err, net::ErrClosed));
  // Once closed, the listener has no descriptor for the loop to watch.
  EXPECT_EQ(listener->FdForWatch(), -1);
}

TEST_F(NetTest, WatchReportsReadinessUntilToldToStop) {
  int calls = 0;
  unsigned last = 0;
  // The handler gets the ready mask and reads what came, so the byte does not stay pending.
  net::FdWatch watch(a.Get(), net::kReadable, [&](unsigned ready) {
    ++calls;
    last = ready;
    char buf[16];
    (void)net::ReadSome(a.Get(), buf, sizeof buf);
  });
  // PumpPending runs only what the loop has ready now; nothing was written, so no call.
  PumpPending();
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(net::WriteSome(b.Get(), "x").err);
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  EXPECT_EQ(last & net::kReadable, net::kReadable);

  // Watching nothing: not even the peer's hang-up is reported, so a client
  // whose reading is paused does not make the loop spin.
  watch.SetEvents(0);
  b.Reset();
  PumpPending();
  EXPECT_EQ(calls, 1);
  // Turning reading back on reports the hang-up that came while muted. ">=" allows for more than
  // one call while it stays pending.
  watch.SetEvents(net::kReadable);
  EXPECT_TRUE(PumpUntil([&] { return calls >= 2; }));
}

TEST_F(NetTest, WatchMayBeDestroyedByItsOwnHandler) {
  std::unique_ptr<net::FdWatch> watch;
  int calls = 0;
  // A fresh socket is writable at once, so the handler runs on the first pump.
  watch = std::make_unique<net::FdWatch>(a.Get(), net::kReadable | net::kWritable, [&](unsigned) {
    ++calls;
    // The handler drops the only owner of its own watch; that must be allowed, and no later call
    // may follow.
    watch.reset();
  });
  EXPECT_TRUE(PumpUntil([&] { return watch == nullptr; }));
  // More pumping after the watch is gone must bring no second call.
  PumpPending();
  EXPECT_EQ(calls, 1);
}

TEST(Alarm, FiresOnceUnlessCancelledAndMayRestartItself) {
  int fired = 0;
  net::Alarm alarm([&] { ++fired; });
  alarm.Start(std::chrono::milliseconds(1));
  // Armed stays true from Start until the callback has run.
  EXPECT_TRUE(alarm.Armed());
  ASSERT_TRUE(PumpUntil([&] { return fired == 1; }));
  EXPECT_FALSE(alarm.Armed());

  alarm.Start(std::chrono::milliseconds(1));
  // Cancelled before it fires; the 20 ms alarm below gives the loop time in which the cancelled
  // one would have fired.
  alarm.Cancel();
  net::Alarm later([] {});
  later.Start(std::chrono::milliseconds(20));
  ASSERT_TRUE(PumpUntil([&] { return !later.Armed(); }));
  EXPECT_EQ(fired, 1);

  int rounds = 0;
  net::Alarm again([&] {
    // Start from inside the callback arms it again. The third round does not restart it, so it
    // ends unarmed.
    if (++rounds < 3) again.Start(std::chrono::milliseconds(1));
  });
  again.Start(std::chrono::milliseconds(1));
  EXPECT_TRUE(PumpUntil([&] { return rounds == 3 && !again.Armed(); }));
}

// What the framer makes of a stream, however its bytes are cut.
struct Framed {
  std::vector<std::string> lines;
  std::string outcome;  // "ended", "too long" or "need more"
  bool operator==(const Framed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Framed& f) {
  os << "{";
  // Lines longer than 20 characters are cut in failure output, so 65,535-character lines do not
  // flood the log.
  for (const std::string& l : f.lines) os << "\"" << (l.size() > 20 ? l.substr(0, 20) + "..." : l) << "\" ";
  return os << f.outcome << "}";
}

Framed frame(std::string_view stream, size_t piece, bool end) {
  app::LineFramer framer;
  Framed out;
  // drain takes lines until the framer needs more input or is finished. It returns false on ended
  // or too long, which stops further feeding.
  auto drain = [&]() -> bool {
    std::string line;
    for (;;) {
      switch (framer.Next(&line)) {
        case app::LineFramer::Status::kLine:
          out.lines.push_back(line);
          continue;
        case app::LineFramer::Status::kNeedMore:
          out.outcome = "need more";
          return true;
        case app::LineFramer::Status::kEnded:
          out.outcome = "ended";
          return false;
        case app::LineFramer::Status::kTooLong:
          out.outcome = "too long";
          return false;
      }
    }
  };
  // The stream goes in as pieces of "piece" bytes, the last one shorter: 10 bytes in pieces of 4
  // go in as 4, 4 and 2.
  for (size_t i = 0; i < stream.size(); i += piece) {
    framer.Append(stream.data() + i, std::min(piece, stream.size() - i));
    if (!drain()) return out;
  }
  // End lets an unended last line out and turns a need-more into ended.
  if (end) framer.End();
  // A last drain also runs for an open stream, where it records "need more".
  drain();
  return out;
}

TEST(LineFramer, SameLinesHoweverTheBytesAreCut) {
  const std::string fits(65535, 'a');  // with its line feed: 65,536 bytes
  // One byte longer than fits: with its line feed, 65,537 bytes.
  const std::string over(65536, 'b');
  struct Case {
    const char* name;
    std::string stream;
    bool end;
    Framed want;
  };
  // CR LF and LF both end a line; a CR inside a line is kept, and a lone CR at the very end is
  // dropped. An overlong line stops the framer for good, so "after" never comes out.
  const std::vector<Case> cases = {
      {"lines, CR LF, an empty line", "has\r\nget now\n\nx\r\n", true, {{"has", "get now", "", "x"}, "ended"}},
      {"last line without a line feed", "has\nhas", true, {{"has", "has"}, "ended"}},
      {"a lone CR at the end is dropped", "has\r", true, {{"has"}, "ended"}},
      {"CR inside a line stays", "a\rb\n", true, {{"a\rb"}, "ended"}},
      {"open stream keeps the partial line", "has\nha", false, {{"has"}, "need more"}},
      {"nothing at all", "", true, {{}, "ended"}},
      {"longest line that fits", fits + "\n", true, {{fits}, "ended"}},
      {"longest unended last line", fits, true, {{fits}, "ended"}},
      {"one byte over, with its line feed", "ok\n" + over + "\nafter\n", true, {{"ok"}, "too long"}},
      {"one byte over, still open", over, false, {{}, "too long"}},
      {"one byte over at the end", over, true, {{}, "too long"}},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 3 and 4096 bytes, and the whole stream at once.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, c.stream.size() + 1}) {
      // Byte-at-a-time feeding of streams over 70,000 bytes is skipped; pieces of 3 already cut
      // every boundary.
      if (piece == 1 && c.stream.size() > 70'000) continue;  // slow, and covered by 3
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // max keeps the piece at least 1, so the feeding loop always advances.
      EXPECT_EQ(frame(c.stream, std::max<size_t>(piece, 1), c.end), c.want);
    }
  }
}

}  // namespace
}  // namespace hushmere::testing
