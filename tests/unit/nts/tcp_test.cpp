// The system's TCP stream on real loopback sockets: bytes both ways and the
// end of the stream, a refused connect, and every wait ended by the deadline
// on the given clock or by the cancellation, whichever comes first.
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/nts/stream.h"

namespace horolin::nts {
namespace {

constexpr IP16 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};

// A TCP listener on 127.0.0.1, on a port of the system's choosing. The
// system completes a connect to it before anyone accepts.
class Listener {
 public:
  Listener() {
    test::StartSockets();
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s_ == test::kNoSocket || ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s_, 4) != 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (s_ != test::kNoSocket) test::CloseSocket(s_);
    s_ = test::kNoSocket;
  }
  std::uint16_t Port() const { return port_; }
  // Takes one connection, sends hello, echoes what comes until the client
  // has sent `echo` bytes, and closes.
  void Serve(std::size_t echo) {
    const test::Socket c = ::accept(s_, nullptr, nullptr);
    if (c == test::kNoSocket) return;
    ::send(c, "hello", 5, 0);
    char buf[64];
    for (std::size_t got = 0; got < echo;) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::send(c, buf, static_cast<int>(n), 0);
      got += static_cast<std::size_t>(n);
    }
    test::CloseSocket(c);
  }

 private:
  test::Socket s_ = test::kNoSocket;
  std::uint16_t port_ = 0;
};

std::string readAll(Stream& s) {
  std::string out;
  std::uint8_t buf[64];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) return out + "<" + n.error().Message() + ">";
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(DialTCP, CarriesBytesBothWaysToTheEndOfTheStream) {
  Listener l;
  ASSERT_NE(l.Port(), 0);
  std::thread server([&l] { l.Serve(4); });
  auto clock = base::SystemClock();
  auto s = DialTCP(kLoopback, l.Port(), clock->Now() + 30 * base::Second, clock, base::Cancellation());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  for (std::size_t done = 0; done < sizeof ping;) {
    auto n = (*s)->Write(ping + done, sizeof ping - done);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_GT(*n, 0u);
    done += *n;
  }
  EXPECT_EQ(readAll(**s), "helloping");
  server.join();
}

TEST(DialTCP, RefusedConnect) {
  Listener l;
  const std::uint16_t port = l.Port();
  ASSERT_NE(port, 0);
  l.Close();  // nobody listens on the port now
  auto clock = base::SystemClock();
  auto s = DialTCP(kLoopback, port, clock->Now() + 30 * base::Second, clock, base::Cancellation());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::ErrorKind::Other)) << s.error().Message();
  EXPECT_EQ(s.error().Message().rfind("connect: ", 0), 0u) << s.error().Message();
  EXPECT_NE(s.error().SysCode(), 0);
}

// A connected stream on which nothing comes: its read ends with the
// deadline on the stream's clock (a manual one, moved past it here), or
// with the cancellation fired from another thread while it waits.
TEST(DialTCP, ReadEndsAtTheDeadlineOrTheCancellation) {
  Listener l;
  ASSERT_NE(l.Port(), 0);
  auto clock = std::make_shared<base::ManualClock>();
  const base::Instant deadline = clock->Now() + 10 * base::Second;
  std::uint8_t buf[16];

  base::Cancellation never;
  auto late = DialTCP(kLoopback, l.Port(), deadline, clock, never);
  ASSERT_TRUE(late.ok()) << late.error().Message();
  clock->Advance(10 * base::Second);
  auto n = (*late)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrorKind::Timeout)) << n.error().Message();
  EXPECT_EQ(n.error().Message(), "read: i/o timeout");

  // The manual clock stands still from here on: only the cancellation ends
  // the wait.
  base::Cancellation cancel;
  auto waiting = DialTCP(kLoopback, l.Port(), clock->Now() + 10 * base::Second, clock, cancel);
  ASSERT_TRUE(waiting.ok()) << waiting.error().Message();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  n = (*waiting)->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrorKind::Cancelled)) << n.error().Message();
  EXPECT_EQ(n.error().Message(), "read: cancelled");
}

}  // namespace
}  // namespace horolin::nts
