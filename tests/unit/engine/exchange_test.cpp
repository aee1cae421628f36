#include <gtest/gtest.h>

#include "internal/ntp/packet.h"
#include "internal/ntp/peer.h"
#include "tests/unit/engine/fixture.h"
#include "tests/support/civil.h"

namespace horolin::engine {
namespace {

TEST(FormatDur, Units) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0, "0.000us"},
      {999, "0.999us"},
      {1500, "1.500us"},
      {999999, "999.999us"},
      {1000000, "1.000ms"},
      {-1500000, "-1.500ms"},
      {999999999, "1000.000ms"},
      {1000000000, "1.000s"},
      {-1234567890, "-1.235s"},
      {90 * base::Second, "90.000s"},
      {INT64_MIN, "-9223372036.855s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDur(c.d), c.want) << c.d;
}

// A server that answers each request the way the test asks, with its clock
// ahead of the local one by `ahead` and its own turnaround `hold`.
struct ServerScript {
  base::Duration ahead = 0;
  base::Duration hold = 0;
  base::Duration rtt = 0;  // virtual time between request and reply, hold included
  base::Duration txLatency = 0;  // the request leaves this long after T1
  std::uint8_t liVnMode = 0x24;  // no warning, v4, server
  std::uint8_t stratum = 2;
  std::uint32_t refID = 0x0A010203;
  std::uint32_t rootDelay = 0;
  std::uint32_t rootDisp = 0;
  bool zeroOrigin = false, wrongOrigin = false, zeroRecv = false, zeroXmit = false;
  bool onesRecv = false, onesXmit = false;  // all-ones timestamps
  std::size_t length = 48;
};

FakeReply answer(const ServerScript& s, const std::vector<std::uint8_t>& wire) {
  auto req = ntp::Decode(wire);
  EXPECT_TRUE(req.ok());
  ntp::Packet p;
  p.LiVnMode = s.liVnMode;
  p.Stratum = s.stratum;
  p.ReferenceID = s.refID;
  p.RootDelay = s.rootDelay;
  p.RootDispersion = s.rootDisp;
  p.OriginTime = s.zeroOrigin ? 0 : req->TransmitTime + (s.wrongOrigin ? 1 : 0);
  // The request left at T1 and reaches the server half way through the trip.
  const base::Instant t1 = ntp::TimestampToTime(req->TransmitTime);
  const base::Instant t2 = t1 + s.txLatency + (s.rtt - s.hold) / 2 + s.ahead;
  p.ReceiveTime = s.zeroRecv ? 0 : ntp::TimeToTimestamp(t2);
  p.TransmitTime = s.zeroXmit ? 0 : ntp::TimeToTimestamp(t2 + s.hold);
  if (s.onesRecv) p.ReceiveTime = ~std::uint64_t{0};
  if (s.onesXmit) p.TransmitTime = ~std::uint64_t{0};
  const auto bytes = ntp::Encode(p);
  FakeReply r;
  r.bytes.assign(bytes.begin(), bytes.end());
  r.bytes.resize(s.length);
  r.elapse = s.rtt;
  return r;
}

struct ExchangeTest : ::testing::Test {
  EngineFixture f;
  std::shared_ptr<Engine> e;
  base::Cancellation cancel;

  void SetUp() override { e = f.Make(); }

  std::shared_ptr<ntp::Peer> peer(const std::string& name, const std::string& addr) {
    return ntp::NewPeer(name, addr, "server", 6, 10, false, false, false, ntp::PeerOptions{f.clock, nullptr});
  }
  void script(const ServerScript& s) {
    f.net->SetHandler([s](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      return answer(s, w);
    });
  }
};

TEST_F(ExchangeTest, RequestFieldsAndAcceptedSample) {
  std::vector<std::uint8_t> seen;
  ServerScript s;
  s.ahead = 2 * base::Millisecond;
  s.rtt = 20 * base::Millisecond;
  s.rootDelay = 0x00000800;  // 31.25 ms... in 16.16: 0x800/65536 s
  s.rootDisp = 0x00010000;   // 1 s
  f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    seen = w;
    return answer(s, w);
  });
  auto p = peer("192.0.2.1", "192.0.2.1");
  p->Lock();
  p->Poll = -1;
  p->Unlock();
  const base::Instant t1 = f.clock->Now();
  e->pollOnce(cancel, p);

  ASSERT_EQ(seen.size(), 48u);
  EXPECT_EQ(seen[0], 0xE3);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 0xFF);  // the poll exponent's low byte
  EXPECT_EQ(seen[3], 0xEC);
  auto req = ntp::Decode(seen);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->TransmitTime, ntp::TimeToTimestamp(t1));
  EXPECT_EQ(req->OriginTime, 0u);
  EXPECT_EQ(req->ReceiveTime, 0u);
  EXPECT_EQ(req->ReferenceTime, 0u);
  EXPECT_EQ(req->RootDelay | req->RootDispersion | req->ReferenceID, 0u);
  ASSERT_EQ(f.net->Dialled().size(), 1u);
  EXPECT_EQ(f.net->Dialled()[0].String(), "192.0.2.1:123");

  const ntp::PeerSnapshot snap = p->Snapshot();
  EXPECT_EQ(snap.Reach, 1);
  EXPECT_EQ(snap.Samples, 1);
  EXPECT_EQ(snap.Stratum, 2);
  EXPECT_EQ(snap.RefID, 0x0A010203u);
  // Server timestamps round down to the NTP fraction: at most 1 ns each.
  EXPECT_NEAR(static_cast<double>(snap.Offset), 2e6, 2);
  EXPECT_EQ(snap.Delay, 20 * base::Millisecond);
  EXPECT_EQ(snap.RootDisp, base::Second);
  EXPECT_EQ(snap.RootDelay, ntp::ShortToDuration(0x800));
  // Root dispersion + delay/2 + 1 ms.
  EXPECT_EQ(snap.Dispersion, 1011 * base::Millisecond);
  EXPECT_EQ(p->LastOriginTS, req->TransmitTime);
  EXPECT_TRUE(f.out->Contains("[DEBUG] [192.0.2.1] sample offset=2.000ms delay=20.000ms "
                              "disp=1.011s stratum=2 ref=10.1.2.3 leap=0\n"))
      << f.out->Text();
}

// A host that takes 1 ms from the send call to the wire and 3 ms from the
// reply's arrival to the receive's return, on a 20 ms round trip to a server
// on time. The stack's stamps leave those delays out; without them, or with
// a stamp outside the readings around the exchange, the readings count.
TEST(ExchangeStampTest, StackStampsReplaceTheReadingsAroundTheExchange) {
  constexpr base::Duration kTx = 1 * base::Millisecond;
  constexpr base::Duration kRx = 3 * base::Millisecond;
  constexpr base::Duration kRTT = 20 * base::Millisecond;
  struct Case {
    const char* what;
    bool tx, rx;
    base::Duration txShift, rxShift;
    base::Duration wantOffset, wantDelay;
  };
  const Case cases[] = {
      {"no stamps", false, false, 0, 0, (kTx - kRx) / 2, kRTT + kTx + kRx},
      {"both stamps", true, true, 0, 0, 0, kRTT},
      {"receive stamp only", false, true, 0, 0, kTx / 2, kRTT + kTx},
      {"transmit stamp only", true, false, 0, 0, -kRx / 2, kRTT + kRx},
      {"receive stamp after the reading", true, true, 0, kRx + 1, -kRx / 2, kRTT + kRx},
      {"transmit stamp before the reading", true, true, -kTx - 1, 0, kTx / 2, kRTT + kTx},
      {"transmit stamp after the receive stamp", true, true, kRTT + kTx + 1, 0, kTx / 2, kRTT + kTx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    auto e = f.Make();
    ServerScript s;
    s.rtt = kRTT;
    s.txLatency = kTx;
    f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      FakeReply r = answer(s, w);
      r.txLatency = kTx;
      r.rxLatency = kRx;
      r.txStamp = c.tx;
      r.rxStamp = c.rx;
      r.txStampShift = c.txShift;
      r.rxStampShift = c.rxShift;
      return r;
    });
    auto p = ntp::NewPeer("192.0.2.1", "192.0.2.1", "server", 6, 10, false, false, false,
                          ntp::PeerOptions{f.clock, nullptr});
    base::Cancellation cancel;
    e->pollOnce(cancel, p);
    const ntp::PeerSnapshot snap = p->Snapshot();
    ASSERT_EQ(snap.Samples, 1) << f.out->Text();
    // Server timestamps round down to the NTP fraction: at most 1 ns each.
    EXPECT_NEAR(static_cast<double>(snap.Offset), static_cast<double>(c.wantOffset), 2);
    EXPECT_NEAR(static_cast<double>(snap.Delay), static_cast<double>(c.wantDelay), 2);
  }
}

TEST_F(ExchangeTest, RejectedReplies) {
  struct Case {
    const char* what;
    ServerScript s;
    const char* line;
  };
  auto with = [](auto fn) {
    ServerScript s;
    s.rtt = 10 * base::Millisecond;
    fn(s);
    return s;
  };
  const Case cases[] = {
      {"47 bytes", with([](ServerScript& s) { s.length = 47; }),
       "[DEBUG] [192.0.2.1] decode: ntp packet too short\n"},
      {"mode 5", with([](ServerScript& s) { s.liVnMode = 0x25; }),
       "[DEBUG] [192.0.2.1] unexpected mode 5\n"},
      {"mode 3", with([](ServerScript& s) { s.liVnMode = 0x23; }),
       "[DEBUG] [192.0.2.1] unexpected mode 3\n"},
      {"mode 0", with([](ServerScript& s) { s.liVnMode = 0x20; }),
       "[DEBUG] [192.0.2.1] unexpected mode 0\n"},
      {"wrong origin", with([](ServerScript& s) { s.wrongOrigin = true; }),
       "[DEBUG] [192.0.2.1] origin mismatch (stale/unsolicited)\n"},
      // A zero origin proves nothing about which request it answers.
      {"zero origin", with([](ServerScript& s) { s.zeroOrigin = true; }),
       "[DEBUG] [192.0.2.1] origin mismatch (stale/unsolicited)\n"},
      {"zero receive", with([](ServerScript& s) { s.zeroRecv = true; }),
       "[DEBUG] [192.0.2.1] zero server timestamps\n"},
      {"zero transmit", with([](ServerScript& s) { s.zeroXmit = true; }),
       "[DEBUG] [192.0.2.1] zero server timestamps\n"},
      // Read as times, all ones would be decades away.
      {"all-ones receive", with([](ServerScript& s) { s.onesRecv = true; }),
       "[DEBUG] [192.0.2.1] invalid server timestamps (all ones)\n"},
      {"all-ones transmit", with([](ServerScript& s) { s.onesXmit = true; }),
       "[DEBUG] [192.0.2.1] invalid server timestamps (all ones)\n"},
      {"all-ones both", with([](ServerScript& s) { s.onesRecv = s.onesXmit = true; }),
       "[DEBUG] [192.0.2.1] invalid server timestamps (all ones)\n"},
      {"delay over the limit", with([](ServerScript& s) { s.rtt = base::Second + 1; }),
       "[DEBUG] [192.0.2.1] rejected: delay 1.000s > maxdelay 1s\n"},
      // Root delay / 2 + root dispersion: 1.5 s is the default limit.
      {"root distance over maxdistance", with([](ServerScript& s) {
         s.rootDelay = 0x00010000;
         s.rootDisp = 0x00010001;
       }),
       "[DEBUG] [192.0.2.1] rejected: root distance 1.500s > maxdistance 1.5s\n"},
      {"extreme root delay", with([](ServerScript& s) { s.rootDelay = 0xFFFFFFFF; }),
       "[DEBUG] [192.0.2.1] rejected: root distance 32768.000s > maxdistance 1.5s\n"},
      // Transmit before receive: the round trip looks a day long.
      {"transmit long before receive", with([](ServerScript& s) { s.hold = -86400 * base::Second; }),
       "[DEBUG] [192.0.2.1] rejected: delay 86400.010s > maxdelay 1s\n"},
      // A server that claims to have held the request for a day.
      {"turnaround longer than the round trip",
       with([](ServerScript& s) { s.hold = 86400 * base::Second; }),
       "[DEBUG] [192.0.2.1] rejected: server turnaround 86400.000s > round trip 10.000ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f2;
    auto e2 = f2.Make();
    f2.net->SetHandler([s = c.s](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      return answer(s, w);
    });
    auto p = ntp::NewPeer("name.test", "192.0.2.1", "server", 6, 10, false, false, false,
                          ntp::PeerOptions{f2.clock, nullptr});
    e2->pollOnce(cancel, p);
    EXPECT_TRUE(f2.out->Contains(c.line)) << f2.out->Text();
    EXPECT_FALSE(f2.out->Contains("sample"));
    const ntp::PeerSnapshot snap = p->Snapshot();
    EXPECT_EQ(snap.Samples, 0);
    EXPECT_EQ(snap.Reach, 0);
    EXPECT_EQ(snap.Stratum, 0);
    // The poll was counted: the peer is not due again at once.
    EXPECT_FALSE(p->Due(f2.clock->Now()));
  }
}

TEST(ExchangeKissTest, UnsynchronisedAndKissOfDeathReplies) {
  constexpr base::Duration kStopped = -1;
  struct Case {
    const char* what;
    std::uint8_t liVnMode, stratum;
    const char* refid;
    std::int64_t maxPoll;
    const char* line;
    std::int64_t wantPoll;
    base::Duration wantNext;  // after the poll; kStopped: never again
  };
  // Polls 6 to maxPoll with an initial burst: an unanswered poll is due again
  // in 2 s; RATE ends the burst and doubles the interval within maxPoll.
  const Case cases[] = {
      {"leap 3", 0xE4, 2, "", 10, "unsynchronized server (leap=3 stratum=2)", 6, 2 * base::Second},
      {"stratum 16", 0x24, 16, "", 10, "unsynchronized server (leap=0 stratum=16)", 6,
       2 * base::Second},
      {"stratum 255, leap 1", 0x64, 255, "", 10, "unsynchronized server (leap=1 stratum=255)", 6,
       2 * base::Second},
      {"INIT", 0xE4, 0, "INIT", 10, "kiss-o'-death INIT", 6, 2 * base::Second},
      {"unknown code", 0x24, 0, "\x01" "AB\xff", 10, "kiss-o'-death .AB.", 6, 2 * base::Second},
      {"RATE", 0xE4, 0, "RATE", 10, "kiss-o'-death RATE", 7, 128 * base::Second},
      {"RATE at maxpoll", 0xE4, 0, "RATE", 6, "kiss-o'-death RATE", 6, 64 * base::Second},
      {"DENY", 0xE4, 0, "DENY", 10, "kiss-o'-death DENY", 6, kStopped},
      {"RSTR with leap 0", 0x24, 0, "RSTR", 10, "kiss-o'-death RSTR", 6, kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    auto e = f.Make();
    ServerScript s;
    s.rtt = 10 * base::Millisecond;
    s.liVnMode = c.liVnMode;
    s.stratum = c.stratum;
    s.refID = 0;
    for (int k = 0; k < 4 && c.refid[k] != 0; ++k) {
      s.refID |= std::uint32_t{static_cast<std::uint8_t>(c.refid[k])} << (24 - 8 * k);
    }
    f.net->SetHandler([s](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      return answer(s, w);
    });
    auto p = ntp::NewPeer("name.test", "192.0.2.1", "server", 6, c.maxPoll, true, false, false,
                          ntp::PeerOptions{f.clock, nullptr});
    const base::Instant t1 = f.clock->Now();
    base::Cancellation cancel;
    e->pollOnce(cancel, p);

    EXPECT_TRUE(f.out->Contains(std::string("[DEBUG] [192.0.2.1] ") + c.line + "\n"))
        << f.out->Text();
    EXPECT_FALSE(f.out->Contains("sample"));
    const ntp::PeerSnapshot snap = p->Snapshot();
    EXPECT_EQ(snap.Samples, 0);
    EXPECT_EQ(snap.Reach, 0);
    EXPECT_EQ(snap.Stratum, 0);  // no reply facts stored
    EXPECT_EQ(snap.Poll, c.wantPoll);
    const bool warned = f.out->Contains(
        std::string("[WARN] [192.0.2.1] server refuses service (kiss-o'-death ") + c.refid +
        "): no longer polled\n");
    EXPECT_EQ(warned, c.wantNext == kStopped) << f.out->Text();
    if (c.wantNext == kStopped) {
      EXPECT_FALSE(p->Due(t1 + 3650LL * 24 * 3600 * base::Second));
    } else {
      // The whole-second clock gives a spread of 0 ms.
      EXPECT_FALSE(p->Due(t1 + c.wantNext + (-1)));
      EXPECT_TRUE(p->Due(t1 + c.wantNext));
    }
  }
}

TEST(ExchangeKissTest, ForgedKissCannotSilenceASource) {
  EngineFixture f;
  auto e = f.Make();
  base::Cancellation cancel;
  auto p = ntp::NewPeer("name.test", "192.0.2.1", "server", 6, 10, false, false, false,
                        ntp::PeerOptions{f.clock, nullptr});
  auto serve = [&](std::uint32_t refID, bool wrongOrigin) {
    ServerScript s;
    s.rtt = 10 * base::Millisecond;
    if (refID != 0) {
      s.liVnMode = 0xE4;
      s.stratum = 0;
      s.refID = refID;
    }
    s.wrongOrigin = wrongOrigin;
    f.net->SetHandler([s](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      return answer(s, w);
    });
    e->pollOnce(cancel, p);
  };
  serve(0, false);
  ASSERT_EQ(p->Snapshot().Reach, 1);

  // DENY and RATE that do not answer the request change nothing.
  const std::int64_t poll = p->Snapshot().Poll;
  serve(0x44454E59, true);
  const base::Instant lastPoll = f.clock->Now();  // 10 ms round trips
  serve(0x52415445, true);
  EXPECT_EQ(f.out->Count("[DEBUG] [192.0.2.1] origin mismatch (stale/unsolicited)\n"), 2);
  EXPECT_FALSE(f.out->Contains("kiss-o'-death"));
  EXPECT_EQ(p->Snapshot().Poll, poll);
  EXPECT_TRUE(p->Due(lastPoll + (std::int64_t{1} << poll) * base::Second));
  EXPECT_EQ(p->Snapshot().Reach, 4);  // two unanswered polls

  // The server's own DENY stops the source and takes it out of selection.
  serve(0x44454E59, false);
  EXPECT_TRUE(f.out->Contains("[WARN] [192.0.2.1] server refuses service (kiss-o'-death DENY)"));
  const ntp::PeerSnapshot snap = p->Snapshot();
  EXPECT_EQ(snap.Reach, 0);
  EXPECT_FALSE(snap.Reachable);
  EXPECT_FALSE(p->Due(f.clock->Now() + 3650LL * 24 * 3600 * base::Second));
}

// Well-formed replies that cannot be the answer, every length that does not
// decode, wrong modes at the right origin, and forged kisses: n datagrams.
std::vector<std::vector<std::uint8_t>> flood(const std::vector<std::uint8_t>& w, int wrongOrigins) {
  std::vector<std::vector<std::uint8_t>> out;
  ServerScript liar;
  liar.ahead = 10 * base::Second;
  liar.wrongOrigin = true;
  for (int i = 0; i < wrongOrigins; ++i) out.push_back(answer(liar, w).bytes);
  for (std::size_t len = 0; len < 48; ++len) out.emplace_back(len, static_cast<std::uint8_t>(0x24));
  for (std::uint8_t mode : {0x23, 0x25, 0x26}) {
    ServerScript m;
    m.liVnMode = mode;
    out.push_back(answer(m, w).bytes);
  }
  ServerScript deny;
  deny.liVnMode = 0xE4;
  deny.stratum = 0;
  deny.refID = 0x44454E59;
  deny.zeroOrigin = true;
  out.push_back(answer(deny, w).bytes);
  return out;
}

TEST_F(ExchangeTest, GenuineReplyBehindAFloodGivesASample) {
  ServerScript s;
  s.ahead = 2 * base::Millisecond;
  s.rtt = 20 * base::Millisecond;
  std::size_t flooded = 0;
  f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    FakeReply r = answer(s, w);
    r.before = flood(w, 100);  // all there before the reply comes
    flooded = r.before.size();
    return r;
  });
  auto p = peer("192.0.2.1", "192.0.2.1");
  e->pollOnce(cancel, p);
  const ntp::PeerSnapshot snap = p->Snapshot();
  EXPECT_EQ(snap.Samples, 1) << f.out->Text();
  EXPECT_EQ(snap.Reach, 1);
  EXPECT_NEAR(static_cast<double>(snap.Offset), 2e6, 2);
  // The first 16 are told one by one, then one line counts the rest.
  EXPECT_EQ(f.out->Count("[DEBUG] [192.0.2.1] origin mismatch (stale/unsolicited)\n"), 16);
  EXPECT_TRUE(f.out->Contains(base::Sprintf("[DEBUG] [192.0.2.1] %zu more datagrams skipped\n",
                                            flooded - 16)))
      << f.out->Text();
  EXPECT_FALSE(f.out->Contains("kiss-o'-death"));
  EXPECT_FALSE(f.out->Contains("read:"));

  // Few enough to be told one by one, among them each kind of refusal.
  f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    FakeReply r = answer(s, w);
    auto all = flood(w, 1);
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{49}, std::size_t{51},
                          all.size() - 1}) {
      r.before.push_back(all[i]);
    }
    return r;
  });
  CaptureWriter& out = *f.out;
  const int mismatches = out.Count("origin mismatch");
  e->pollOnce(cancel, p);
  EXPECT_EQ(p->Snapshot().Samples, 2);
  EXPECT_EQ(out.Count("origin mismatch"), mismatches + 2);  // the liar and the forged kiss
  EXPECT_TRUE(out.Contains("[DEBUG] [192.0.2.1] decode: ntp packet too short\n"));
  EXPECT_TRUE(out.Contains("[DEBUG] [192.0.2.1] unexpected mode 3\n"));
  EXPECT_TRUE(out.Contains("[DEBUG] [192.0.2.1] unexpected mode 6\n"));
  EXPECT_EQ(out.Count("more datagrams skipped"), 1);
}

TEST_F(ExchangeTest, FloodUntilTheDeadlineLeavesThePollUnanswered) {
  f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    FakeReply r = EchoReply(w);
    r.before = flood(w, 20);
    r.gap = 300 * base::Millisecond;  // the genuine reply would come after 20 s
    return r;
  });
  auto p = peer("192.0.2.1", "192.0.2.1");
  const base::Instant t1 = f.clock->Now();
  e->pollOnce(cancel, p);
  EXPECT_EQ(p->Snapshot().Samples, 0);
  EXPECT_EQ(p->Snapshot().Reach, 0);
  EXPECT_TRUE(f.out->Contains("[DEBUG] [192.0.2.1] read: i/o timeout\n")) << f.out->Text();
  EXPECT_FALSE(f.out->Contains("sample"));
  // 16 told, 0.3 s apart: the deadline came with the 17th.
  EXPECT_EQ(f.out->Count("origin mismatch"), 16);
  EXPECT_EQ(f.clock->Now() - t1, 17 * 300 * base::Millisecond);
}

TEST_F(ExchangeTest, ModeTwoAndDelayAtTheLimitAreAccepted) {
  ServerScript s;
  s.liVnMode = 0x22;
  s.rtt = base::Second;  // exactly maxdelay
  script(s);
  auto p = peer("192.0.2.1", "192.0.2.1");
  e->pollOnce(cancel, p);
  EXPECT_EQ(p->Snapshot().Samples, 1);
  EXPECT_TRUE(f.out->Contains("delay=1.000s")) << f.out->Text();

  // Root distance exactly maxdistance (0.5 s + 1 s), and a turnaround that
  // exceeds the round trip by exactly maxdelay: delay 0.
  s.liVnMode = 0x24;
  s.rtt = 10 * base::Millisecond;
  s.hold = s.rtt + base::Second;
  s.rootDelay = 0x00010000;
  s.rootDisp = 0x00010000;
  script(s);
  auto q = peer("192.0.2.2", "192.0.2.2");
  e->pollOnce(cancel, q);
  EXPECT_EQ(q->Snapshot().Samples, 1) << f.out->Text();
  EXPECT_EQ(q->Snapshot().Delay, 0);
}

TEST_F(ExchangeTest, OffsetTruncatesTowardZeroAndDelayNeverNegative) {
  // T2 = T3 = T1, T4 = T1 + 3 ns: a + b = -3 ns gives -1 ns, not -2.
  f.net->SetHandler([](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    FakeReply r = EchoReply(w, 0);
    r.elapse = 3;
    return r;
  });
  auto p = peer("192.0.2.1", "192.0.2.1");
  e->pollOnce(cancel, p);
  EXPECT_EQ(p->Snapshot().Offset, -1);

  // Turnaround 12 ms inside a 10 ms round trip: delay 0, dispersion root + 1 ms.
  ServerScript s;
  s.rtt = 10 * base::Millisecond;
  s.hold = 12 * base::Millisecond;
  s.rootDisp = 0x00008000;  // 0.5 s
  script(s);
  auto q = peer("192.0.2.2", "192.0.2.2");
  e->pollOnce(cancel, q);
  const auto snap = q->Snapshot();
  EXPECT_EQ(snap.Delay, 0);
  EXPECT_EQ(snap.Dispersion, 501 * base::Millisecond);
}

using test::utc;

TEST(ExchangeEraTest, OffsetAndDelayAcrossEras) {
  // Era 1 begins at 2036-02-07 06:28:16 UTC.
  const base::Instant boundary = utc(2036, 2, 7, 6, 28, 16);
  struct Case {
    const char* what;
    base::Instant local;
    base::Duration ahead;  // the server's clock minus the local one
  };
  const Case cases[] = {
      {"just before, server in era 1", boundary + (-base::Second), 2 * base::Second},
      {"just before, server in era 0", boundary + (-base::Second), -3 * base::Second},
      {"at the boundary, server in era 0", boundary, -base::Second},
      {"at the boundary, server in era 1", boundary, 250 * base::Millisecond},
      {"just after, server in era 0", boundary + 3 * base::Second, -5 * base::Second},
      {"just after, server in era 1", boundary + 3 * base::Second, base::Second},
      {"2106, ahead", utc(2106, 2, 7, 6, 28, 16), 500 * base::Millisecond},
      {"2106, behind", utc(2106, 2, 7, 6, 28, 16), -500 * base::Millisecond},
      {"2026, server in 2040", utc(2026, 12, 21, 0, 0, 0),
       utc(2040, 1, 1, 0, 0, 0) - utc(2026, 12, 21, 0, 0, 0)},
      {"2040, server in 2026", utc(2040, 1, 1, 0, 0, 0),
       utc(2026, 12, 21, 0, 0, 0) - utc(2040, 1, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    f.clock->Advance(c.local - f.clock->Now());
    auto e = f.Make();
    const base::Duration rtt = 20 * base::Millisecond;
    std::uint64_t sent = 0;
    // The server: its own clock, written in its own era, the origin echoed.
    f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      auto req = ntp::Decode(w);
      sent = req->TransmitTime;
      ntp::Packet p;
      p.LiVnMode = 0x24;
      p.Stratum = 2;
      p.OriginTime = req->TransmitTime;
      const base::Instant t2 = f.clock->Now() + rtt / 2 + c.ahead;
      p.ReceiveTime = ntp::TimeToTimestamp(t2);
      p.TransmitTime = p.ReceiveTime;
      const auto b = ntp::Encode(p);
      FakeReply r;
      r.bytes.assign(b.begin(), b.end());
      r.elapse = rtt;
      return r;
    });
    auto p = ntp::NewPeer("192.0.2.1", "192.0.2.1", "server", 6, 10, false, false, false,
                          ntp::PeerOptions{f.clock, nullptr});
    base::Cancellation cancel;
    e->pollOnce(cancel, p);
    EXPECT_NE(sent, 0u);
    const ntp::PeerSnapshot snap = p->Snapshot();
    EXPECT_EQ(snap.Samples, 1) << f.out->Text();
    // Server timestamps round down to the NTP fraction: at most 1 ns each.
    EXPECT_NEAR(static_cast<double>(snap.Offset), static_cast<double>(c.ahead), 2);
    EXPECT_NEAR(static_cast<double>(snap.Delay), static_cast<double>(rtt), 2);
  }
}

TEST_F(ExchangeTest, FailuresBeforeAndAfterSending) {
  // Resolution of a name that does not resolve names the peer by Name.
  auto unresolved = peer("missing.test", "missing.test");
  e->pollOnce(cancel, unresolved);
  EXPECT_TRUE(f.out->Contains(
      "[DEBUG] [missing.test] resolve udp: lookup missing.test: no such host\n"));
  EXPECT_FALSE(unresolved->Due(f.clock->Now()));
  EXPECT_TRUE(f.net->Dialled().empty());

  f.net->FailDial(base::Error("connect: network is unreachable"));
  auto v6 = peer("v6.test", "2001:db8::1");
  e->pollOnce(cancel, v6);
  EXPECT_TRUE(f.out->Contains(
      "[DEBUG] [v6.test] dial [2001:db8::1]:123: connect: network is unreachable\n"));
  EXPECT_EQ(f.net->Dialled().back().String(), "[2001:db8::1]:123");
  EXPECT_FALSE(v6->Due(f.clock->Now()));
  f.net->FailDial(std::nullopt);

  f.net->SetHandler([](const std::vector<std::uint8_t>&, const UDPEndpoint&) {
    FakeReply r;
    r.writeError = base::Error("write udp: no buffer space");
    return r;
  });
  auto w = peer("w.test", "192.0.2.3");
  e->pollOnce(cancel, w);
  EXPECT_TRUE(f.out->Contains("[DEBUG] [192.0.2.3] write: write udp: no buffer space\n"));
  EXPECT_FALSE(w->Due(f.clock->Now()));

  f.net->SetHandler([](const std::vector<std::uint8_t>&, const UDPEndpoint&) {
    FakeReply r;
    r.readError = base::Error("read udp 127.0.0.1:5000->192.0.2.4:123: i/o timeout");
    r.elapse = 5 * base::Second;
    return r;
  });
  auto t = peer("t.test", "192.0.2.4");
  e->pollOnce(cancel, t);
  EXPECT_TRUE(f.out->Contains(
      "[DEBUG] [192.0.2.4] read: read udp 127.0.0.1:5000->192.0.2.4:123: i/o timeout\n"));
  EXPECT_EQ(t->Snapshot().Reach, 0);
  EXPECT_FALSE(t->Due(f.clock->Now()));
  // No name was sent to the resolver but the one that is not a literal.
  EXPECT_EQ(f.resolver->Calls(), std::vector<std::string>{"missing.test"});
}

}  // namespace
}  // namespace horolin::engine
