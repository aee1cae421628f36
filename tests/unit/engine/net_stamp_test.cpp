// The system network's stamps on a real loopback socket: the kernel's
// stamps on Linux, taken onto the engine's clock; on Windows the system's
// where it has them, and plain reads where it has not (Wine).
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/clock/simulated.h"
#include "internal/engine/net.h"
#include "internal/engine/stamps.h"

namespace horolin::engine {
namespace {

#ifdef _WIN32
// Wine binds a socket asked for 127.0.0.x to every address and answers from
// 127.0.0.1, so the Windows build's echo sits on 127.0.0.1 itself.
constexpr const char* kEchoIP = "127.0.0.1";
#else
constexpr const char* kEchoIP = "127.0.0.58";
#endif

// A loopback UDP socket on a port of the system's choosing that sends every
// datagram back where it came from.
class Echo {
 public:
  Echo() {
    test::StartSockets();
    s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kEchoIP, &a.sin_addr);
    socklen_t len = sizeof a;
    if (s_ == test::kNoSocket || ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Echo() {
    if (s_ != test::kNoSocket) test::CloseSocket(s_);
  }
  std::uint16_t Port() const { return port_; }
  // One datagram back; the caller has sent it already.
  bool Answer() {
    char buf[512];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    const auto n = ::recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return false;
    return ::sendto(s_, buf, static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&from), fl) == n;
  }

 private:
  test::Socket s_ = test::kNoSocket;
  std::uint16_t port_ = 0;
};

// Hands out the readings it was given, one per call.
class ScriptedClock final : public base::Clock {
 public:
  explicit ScriptedClock(std::vector<base::Duration> at) : at_(std::move(at)) {}
  base::Instant Now() override {
    return base::Instant::FromUnixNanos(1700000000 * base::Second + at_.at(next_++));
  }
  bool Sleep(base::Duration, const base::Cancellation*) override { return true; }

 private:
  std::vector<base::Duration> at_;
  std::size_t next_ = 0;
};

base::Instant At(base::Duration d) { return base::Instant::FromUnixNanos(1700000000 * base::Second + d); }

// A task switch between the two readings would move every stamp by its
// length: the tightest pair is kept, and its middle.
TEST(ReadBeside, KeepsTheMiddleOfTheTightestPair) {
  constexpr base::Duration us = base::Microsecond;
  struct Case {
    const char* what;
    std::vector<base::Duration> readings;  // the clock's, around each base reading
    int baseReads;
    int kept;  // which base reading is kept
    base::Duration here;
  };
  const Case cases[] = {
      {"tight at once", {0, 1 * us}, 1, 0, 500},
      {"switched away, then tight", {0, 300 * us, 310 * us, 312 * us}, 2, 1, 311 * us},
      {"never tight: the narrowest of four",
       {0, 90 * us, 100 * us, 140 * us, 200 * us, 220 * us, 300 * us, 350 * us}, 4, 2, 210 * us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedClock clock(c.readings);
    int reads = 0;
    int kept = -1;
    base::Instant here;
    ASSERT_TRUE(ReadBeside(clock, [&](int& b) { b = reads++; return true; }, kept, here));
    EXPECT_EQ(reads, c.baseReads);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(here.UnixNanos(), At(c.here).UnixNanos());
  }
  ScriptedClock clock({0, 1});
  int kept = 0;
  base::Instant here;
  EXPECT_FALSE(ReadBeside(clock, [](int&) { return false; }, kept, here));
}

// The engine's clock a long way from the system's, as the native daemon's
// simulated clock may be: a stamp left in the system's time base would lie
// far outside the readings around the exchange.
TEST(SystemNetworkStamps, StampsLieWithinTheExchangeOnTheEngineClock) {
  auto engineClock = std::make_shared<clock::VirtualClock>(base::SystemClock());
  engineClock->StepWall(-1000 * base::Second);
  Echo echo;
  ASSERT_NE(echo.Port(), 0);
  auto net = SystemNetwork(engineClock);
  // Linux turns its stamping of arriving datagrams on a moment after it is
  // first asked for (later still on a busy machine), so the first exchanges
  // may come without a stamp: go on for up to about two seconds.
  int stamped = 0;
  for (int i = 0; i < 200 && stamped == 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SCOPED_TRACE(i);
    auto conn = net->DialUDP(UDPEndpoint{*ParseIP(kEchoIP), echo.Port()});
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    (*conn)->SetDeadline(engineClock->Now() + 5 * base::Second);
    const std::uint8_t req[48] = {0xE3, 0, 6, 0xEC, static_cast<std::uint8_t>(i)};
    const base::Instant before = engineClock->Now();
    ASSERT_TRUE((*conn)->Write(req, sizeof req).ok());
    ASSERT_TRUE(echo.Answer());
    std::uint8_t buf[512];
    auto n = (*conn)->Read(buf, sizeof buf);
    const base::Instant after = engineClock->Now();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_EQ(*n, sizeof req);
    EXPECT_EQ(std::memcmp(buf, req, sizeof req), 0);

    const std::optional<base::Instant> rx = (*conn)->ReceiveStamp();
    const std::optional<base::Instant> tx = (*conn)->TransmitStamp();
    if (rx) {
      ++stamped;
      EXPECT_FALSE(rx->Before(before));
      EXPECT_FALSE(rx->After(after));
      // Wall and monotonic readings alike: the exchange takes its round
      // trip from the monotonic ones.
      EXPECT_GE(rx->UnixNanos(), before.UnixNanos());
      EXPECT_LE(rx->UnixNanos(), after.UnixNanos());
      EXPECT_TRUE(rx->HasMonotonic());
    }
#ifdef __linux__
    // The kernel stamps every datagram it sends.
    ASSERT_TRUE(tx.has_value());
#endif
    if (tx) {
      EXPECT_FALSE(tx->Before(before));
      EXPECT_FALSE(tx->After(rx ? *rx : after));
    }
  }
#ifdef __linux__
  // Software stamps are there on every Linux this builds for.
  EXPECT_GT(stamped, 0);
#endif
}

}  // namespace
}  // namespace horolin::engine
