/*
 * Checks the engine's address handling from pure text up to a real socket. Tables drive the
 * literal parser and the host and port splitter, then a fake resolver shows which of several
 * addresses is taken for a name. The cancellation test shares a gate at namespace scope with the
 * lookup function it passes in: the gate stays shut for the first call and is opened before the
 * second, so the order of the two matters. The last test sends to a loopback port and bounds how
 * long a read may take.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/engine/lookup.h"
#include "internal/engine/net.h"
#include "tests/unit/engine/fakes.h"

namespace horolin::engine {
namespace {

TEST(ParseIP, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not a literal
  };
  // Text that is accepted must come back in canonical form. An IPv4-mapped address comes back as
  // plain IPv4: c000:0207 is the bytes 192, 0, 2, 7. Under 64:ff9b:: the address stays IPv6, and
  // its dotted tail turns into hex groups: 2.33 is 0x02 and 0x21, hence 221.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"example.org", nullptr},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      // One zero group is not shortened; the first of two equal runs is.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", nullptr},
      {"[2001:db8::1]", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"::1.2.3.4:5", nullptr},
  };
  for (const Case& c : cases) {
    const auto ip = ParseIP(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      // Ends the test here on failure, since the next line dereferences the optional.
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(FormatIP(*ip), c.want) << c.in;
    }
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails
    const char* port;
  };
  // An IPv6 host needs brackets, which are stripped from the result; a zone inside them is kept.
  // An empty host passes, but a missing port fails.
  const Case cases[] = {
      {"host:1234", "host", "1234"},
      {"192.0.2.1:123", "192.0.2.1", "123"},
      {"[2001:db8::1]:123", "2001:db8::1", "123"},
      {"[fe80::1%eth0]:123", "fe80::1%eth0", "123"},
      {":123", "", "123"},
      {"host", nullptr, nullptr},
      {"2001:db8::1", nullptr, nullptr},
      {"[2001:db8::1]", nullptr, nullptr},
      {"[2001:db8::1", nullptr, nullptr},
      {"a]b:1", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp.ok()) << c.in;
    } else {
      ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("2001:db8::1", "123"), "[2001:db8::1]:123");
  EXPECT_EQ(JoinHostPort("192.0.2.1", "123"), "192.0.2.1:123");
}

TEST(ResolveUDP, LiteralsNeverReachTheResolver) {
  FakeResolver r;
  auto ep = ResolveUDP(r, "[2001:db8::1]:123");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->String(), "[2001:db8::1]:123");
  ep = ResolveUDP(r, "192.0.2.1:123");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->String(), "192.0.2.1:123");
  EXPECT_TRUE(r.Calls().empty());
}

TEST(ResolveUDP, NamePrefersFirstIPv4) {
  FakeResolver r;
  r.Set("ntp.test", {"2001:db8::5", "192.0.2.9", "192.0.2.8"});
  r.Set("v6only.test", {"2001:db8::7", "2001:db8::8"});
  auto ep = ResolveUDP(r, "ntp.test:123");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->String(), "192.0.2.9:123");
  ep = ResolveUDP(r, "v6only.test:123");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->String(), "[2001:db8::7]:123");
  auto bad = ResolveUDP(r, "missing.test:123");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "lookup missing.test: no such host");
  EXPECT_FALSE(ResolveUDP(r, "[2001:db8::1]:123]").ok());
  // A port must fit in 16 bits, so 99999 is refused although the address is valid.
  EXPECT_FALSE(ResolveUDP(r, "192.0.2.1:99999").ok());
}

// A lookup that blocks until released, to show that cancellation abandons it.
std::mutex gateMu;
std::condition_variable gateCv;
// Guarded by gateMu. Once true it stays true, so later lookups pass straight through.
bool gateOpen = false;
// Atomic because the test reads it without holding gateMu.
std::atomic<bool> lookupReturned{false};

// Uses only namespace-scope state, because an abandoned lookup is still running after the call
// that started it has returned.
base::Result<std::vector<IPAddr>> gatedLookup(const std::string&) {
  std::unique_lock lock(gateMu);
  gateCv.wait(lock, [] { return gateOpen; });
  lookupReturned = true;
  return std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)};
}

TEST(LookupAbandonable, CancellationAbandonsABlockedLookup) {
  base::Cancellation cancel;
  std::thread firer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.Cancel();
  });
  auto r = LookupAbandonable(cancel, "slow.test", gatedLookup);
  // Joined before any ASSERT can leave the test: destroying a joinable thread would end the
  // process, and the thread uses cancel by reference.
  firer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Cancelled));
  EXPECT_EQ(r.error().Message(), "lookup slow.test: operation was canceled");
  // The gate is still shut, so the call above came back without its lookup finishing.
  EXPECT_FALSE(lookupReturned.load());
  {
    std::lock_guard lock(gateMu);
    gateOpen = true;
  }
  // Also wakes the abandoned lookup, which is still waiting at the gate.
  gateCv.notify_all();
  // An answer that arrives in time is returned.
  base::Cancellation fresh;
  // Needs its own Cancellation, as the first one has already fired.
  auto ok = LookupAbandonable(fresh, "slow.test", gatedLookup);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
}

TEST(SystemNetwork, ReadFailsByTheDeadlineWithoutAnswer) {
  auto net = SystemNetwork(base::SystemClock());
  UDPEndpoint ep{IPAddr::V4(127, 0, 0, 59), 9};  // discard port, nobody listens
  auto conn = net->DialUDP(ep);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  (*conn)->SetDeadline(base::SystemClock()->Now() + 200 * base::Millisecond);
  const std::uint8_t req[48] = {0xE3};
  ASSERT_TRUE((*conn)->Write(req, sizeof req).ok());
  std::uint8_t buf[512];
  // Taken after the deadline was set, so at most 200 ms of it remain; the 3 s limit leaves room
  // for a busy machine.
  const auto start = base::SystemClock()->Now();
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  // Either the deadline passed or the port was reported unreachable; never
  // a wait far beyond the deadline.
  EXPECT_LT(base::SystemClock()->Now() - start, 3 * base::Second);
  // This prefix is common to both outcomes, timeout and unreachable port.
  EXPECT_NE(n.error().Message().find("read udp "), std::string::npos) << n.error().Message();
  // Past the deadline every call fails at once with "i/o timeout".
  (*conn)->SetDeadline(base::SystemClock()->Now() + (-base::Millisecond));
  auto late = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::ErrorKind::Timeout));
  EXPECT_NE(late.error().Message().find("->127.0.0.59:9: i/o timeout"), std::string::npos)
      << late.error().Message();
}

}  // namespace
}  // namespace horolin::engine
