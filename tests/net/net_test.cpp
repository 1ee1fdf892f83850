// The Unix-socket layer: errors that keep their code, and the non-blocking
// calls the loop makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/address.h"
#include "net/error.h"
#include "net/io.h"
#include "net/listener.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

TEST(NetErrors, KeepTheirCodeAndTheSystemsWords) {
  // The message is the operation name, a colon, and the system's description of the error code.
  base::Error reset = net::ErrnoError("read", ECONNRESET);
  EXPECT_EQ(reset.Message(), "read: connection reset by peer");
  EXPECT_TRUE(net::IsErrno(reset, ECONNRESET));
  // IsErrno looks through Wrap layers to the code underneath.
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
    // SOCK_NONBLOCK makes every call below return at once, with a would-block error when it cannot
    // proceed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = net::Fd(fds[0]);
    b = net::Fd(fds[1]);
  }

  TempDir tmp;
  net::Fd a, b;
};

TEST_F(NetTest, ReadAndWriteWithoutWaiting) {
  char buf[16];
  // Nothing has been written yet, so the read reports would-block instead of waiting; the count is
  // unused.
  auto [none, wouldBlock] = net::ReadSome(a.Get(), buf, sizeof buf);
  EXPECT_TRUE(net::WouldBlock(wouldBlock)) << wouldBlock.Message();

  auto [n, err] = net::WriteSome(b.Get(), "hello");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 5u);
  const std::string_view parts[] = {" wo", "rld", "!"};
  // One call takes all parts: 3 + 3 + 1 = 7 bytes.
  auto [m, err2] = net::WriteSomeOf(b.Get(), parts);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(m, 7u);
  auto [got, err3] = net::ReadSome(a.Get(), buf, sizeof buf);
  ASSERT_FALSE(err3) << err3.Message();
  // Both writes arrive as one 12-byte stream, which fits the 16-byte buffer in a single read.
  EXPECT_EQ(std::string(buf, got), "hello world!");

  // A full socket takes nothing more for now.
  std::string chunk(64 * 1024, 'x');
  base::Error full;
  // At most 1000 writes of 64 KiB are made. The loop stops at the first error, which must be
  // would-block once the kernel buffer is full.
  for (int i = 0; i < 1000 && !full; ++i) full = net::WriteSome(b.Get(), chunk).err;
  EXPECT_TRUE(net::WouldBlock(full)) << full.Message();
}

TEST_F(NetTest, PeerThatLeavesIsToldByCode) {
  // Leaving with our bytes unread resets the connection; writing to it then
  // finds the pipe broken. Neither raises SIGPIPE.
  ASSERT_FALSE(net::WriteSome(a.Get(), "unread").err);
  // Closing b while "unread" is still in its queue makes the kernel reset the connection.
  b.Reset();
  char buf[8];
  base::Error readErr = net::ReadSome(a.Get(), buf, sizeof buf).err;
  EXPECT_TRUE(net::IsErrno(readErr, ECONNRESET)) << readErr.Message();
  base::Error writeErr = net::WriteSome(a.Get(), "x").err;
  EXPECT_TRUE(net::IsErrno(writeErr, EPIPE)) << writeErr.Message();
}

TEST_F(NetTest, DialFailuresKeepTheirCode) {
  // No file at that path: connect fails with ENOENT.
  EXPECT_TRUE(net::IsErrno(net::DialFd(tmp.File("none.sock"), std::chrono::seconds(1)).err, ENOENT));
  // A socket file nobody listens on any more, as a killed process leaves it.
  std::string stale = tmp.File("stale.sock");
  auto [addr, addrErr] = net::MakeAddress(stale);
  ASSERT_FALSE(addrErr);
  {
    // The socket closes at the end of this block, but the file that bind made stays behind.
    net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len), 0);
    ASSERT_EQ(::listen(fd.Get(), 1), 0);
  }
  base::Error refused = net::DialFd(stale, std::chrono::seconds(1)).err;
  EXPECT_TRUE(net::IsErrno(refused, ECONNREFUSED)) << refused.Message();
  // The message names the call that failed, not the dial as a whole.
  EXPECT_EQ(refused.Message(), "connect: connection refused");
}

TEST_F(NetTest, TryAcceptTakesWhatIsPendingWithoutWaiting) {
  std::string path = tmp.File("l.sock");
  auto [listener, err] = net::Listen(path);
  ASSERT_FALSE(err) << err.Message();
  // Nothing pending yet: would-block rather than a wait.
  EXPECT_TRUE(net::WouldBlock(listener->TryAccept().err));

  auto client = SocketClient::Connect(path);
  ASSERT_NE(client, nullptr);
  auto [fd, acceptErr] = listener->TryAccept();
  ASSERT_FALSE(acceptErr) << acceptErr.Message();
  // The accepted socket is itself non-blocking and close-on-exec.
  EXPECT_NE(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  // The peer is this very process, so its uid is our effective uid.
  auto [uid, uidErr] = net::PeerUid(fd.Get());
  EXPECT_FALSE(uidErr);
  EXPECT_EQ(uid, ::geteuid());

  EXPECT_FALSE(listener->Close());
  // After Close, TryAccept reports ErrClosed rather than a system code, and there is no descriptor
  // left to watch.
  EXPECT_TRUE(base::Is(listener->TryAccept().err, net::ErrClosed));
  EXPECT_EQ(listener->FdForWatch(), -1);
}

}  // namespace
}  // namespace hushmere::testing
