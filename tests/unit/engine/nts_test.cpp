// nts sources in the exchange: the key exchange before the first poll, the
// authenticated request and reply, and that nothing is ever sent in the
// clear for such a source.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/ntp/packet.h"
#include "internal/ntp/peer.h"
#include "internal/nts/dump.h"
#include "internal/nts/fields.h"
#include "internal/nts/records.h"
#include "tests/support/testdir.h"
#include "tests/unit/engine/fixture.h"

namespace horolin::engine {
namespace {

nts::SIVKey key(std::uint8_t base) {
  nts::SIVKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
  return k;
}

// What the fake NTS server does with a request it can read.
enum class Fault { None, NAK, WrongKey, WrongUID, NoAuth, Plain, Silent };

// An NTS server behind the fake network: it knows the cookies it handed
// out (through the fake key exchange) and the keys they stand for.
struct NTSServer {
  nts::SIVKey c2s = key(0x10);
  nts::SIVKey s2c = key(0x90);
  Fault fault = Fault::None;
  int nextCookie = 0;
  std::set<nts::Bytes> issued;
  std::vector<std::size_t> placeholdersSeen;
  int verified = 0;
  int plainSeen = 0;  // requests without NTS fields
  // A server that lost the key of its cookies drops what it cannot read,
  // without a NAK.
  bool dropUnknown = false;
  std::size_t replyCookieSize = 96;  // the cookies its replies bring (others it never reads)

  nts::Bytes cookie() {
    nts::Bytes c(96, static_cast<std::uint8_t>(nextCookie));
    c[0] = static_cast<std::uint8_t>(nextCookie >> 8);
    ++nextCookie;
    issued.insert(c);
    return c;
  }
  nts::KEResult keyExchange(std::size_t cookies, std::string server = "", std::uint16_t port = 123) {
    nts::KEResult r;
    r.c2s = c2s;
    r.s2c = s2c;
    for (std::size_t i = 0; i < cookies; ++i) r.cookies.push_back(cookie());
    r.server = std::move(server);
    r.port = port;
    return r;
  }

  FakeReply answer(const std::vector<std::uint8_t>& wire) {
    FakeReply echo = EchoReply(wire);
    if (wire.size() == ntp::PacketSize) ++plainSeen;
    auto req = nts::ParseRequest(wire);
    if (!req) {
      echo.readError = base::Error("i/o timeout", base::ErrorKind::Timeout);
      return echo;
    }
    const bool known = issued.erase(req->cookie) == 1;
    if (known && nts::VerifyRequest(wire, *req, c2s).ok()) ++verified;
    placeholdersSeen.push_back(req->placeholders);
    if (!known && dropUnknown) {
      echo.readError = base::Error("i/o timeout", base::ErrorKind::Timeout);
      return echo;
    }
    std::vector<nts::Bytes> fresh;
    for (std::size_t i = 0; i <= req->placeholders; ++i) fresh.push_back(replyCookieSize == 96 ? cookie() : nts::Bytes(replyCookieSize, 0xC0));
    nts::UID uid = req->uid;
    nts::SIVKey k = s2c;
    switch (fault) {
      case Fault::Silent:
        echo.readError = base::Error("i/o timeout", base::ErrorKind::Timeout);
        return echo;
      case Fault::Plain:
        return echo;  // 48 bytes, no fields
      case Fault::NAK: {
        std::vector<std::uint8_t> h = echo.bytes;
        h[1] = 0;  // stratum 0, kiss code NTSN
        h[12] = 'N', h[13] = 'T', h[14] = 'S', h[15] = 'N';
        echo.bytes = nts::BuildNAK(h, uid);
        return echo;
      }
      case Fault::NoAuth:
        echo.bytes = nts::BuildNAK(echo.bytes, uid);
        return echo;
      case Fault::WrongUID:
        uid[5] ^= 1;
        break;
      case Fault::WrongKey:
        k = c2s;
        break;
      case Fault::None:
        break;
    }
    auto reply = nts::BuildReply(echo.bytes, uid, k, fresh);
    EXPECT_TRUE(reply.ok());
    echo.bytes = *reply;
    return echo;
  }
};

struct NTSExchangeTest : ::testing::Test {
  EngineFixture f;
  std::shared_ptr<Engine> e;
  base::Cancellation cancel;
  NTSServer server;

  void make() {
    e = f.Make();
    f.net->SetHandler([this](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
      return server.answer(w);
    });
  }
  void SetUp() override { make(); }

  std::shared_ptr<ntp::Peer> ntsPeer(const std::string& name, const std::string& addr,
                                     std::int64_t port = 0) {
    auto p = ntp::NewPeer(name, addr, "server", 6, 10, false, false, false,
                          ntp::PeerOptions{f.clock, nullptr});
    p->NTS = true;
    p->NTSPort = port;
    return p;
  }
  // Polls once the peer is due.
  void pollWhenDue(const std::shared_ptr<ntp::Peer>& p) {
    base::Instant next;
    {
      ntp::PeerLock lock(*p);
      next = p->NextPoll;
    }
    if (next.After(f.clock->Now())) f.clock->Advance(next - f.clock->Now());
    e->pollOnce(cancel, p);
  }
  std::size_t samples(ntp::Peer& p) {
    ntp::PeerLock lock(p);
    return p.Samples.size();
  }
};

TEST_F(NTSExchangeTest, KeyExchangeThenAuthenticatedSamples) {
  f.ke->Set(server.keyExchange(8, "127.0.0.9", 10123));
  auto p = ntsPeer("localhost", "127.0.0.1", 14460);
  e->pollOnce(cancel, p);

  ASSERT_EQ(f.ke->Calls().size(), 1u);
  const auto call = f.ke->Calls()[0];
  EXPECT_EQ(call.ep.String(), "127.0.0.1:14460");
  EXPECT_EQ(call.params.host, "localhost");
  EXPECT_TRUE(call.params.checkTime);
  EXPECT_NE(f.out->Text().find("[INFO] [localhost] NTS-KE with localhost:14460: 8 cookies, "
                               "NTP server 127.0.0.9:10123\n"),
            std::string::npos)
      << f.out->Text();
  // The request went to the server the key exchange named, authenticated,
  // with no placeholder (eight cookies less the one spent come back as eight).
  ASSERT_EQ(f.net->Dialled().size(), 1u);
  EXPECT_EQ(f.net->Dialled()[0].String(), "127.0.0.9:10123");
  EXPECT_EQ(server.verified, 1);
  EXPECT_EQ(server.placeholdersSeen, std::vector<std::size_t>{0});
  EXPECT_EQ(samples(*p), 1u);
  auto snap = p->Snapshot();
  EXPECT_TRUE(snap.NTS);
  EXPECT_EQ(snap.NTSCookies, 8);
  EXPECT_EQ(snap.NTSLastKE, f.clock->Now().WallOnly());

  // Later polls spend the cookies the replies brought: no new key exchange,
  // and never a cookie twice (the server accepts each once).
  for (int i = 0; i < 10; ++i) pollWhenDue(p);
  EXPECT_EQ(f.ke->Calls().size(), 1u);
  EXPECT_EQ(server.verified, 11);
  EXPECT_EQ(server.plainSeen, 0);
}

TEST_F(NTSExchangeTest, PlaceholdersRefillToEight) {
  f.ke->Set(server.keyExchange(3));
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  pollWhenDue(p);
  // Three cookies: the first request asks for five more than it spends; then
  // the set is full.
  EXPECT_EQ(server.placeholdersSeen, (std::vector<std::size_t>{5, 0}));
  EXPECT_EQ(p->Snapshot().NTSCookies, 8);
  EXPECT_EQ(f.net->Dialled()[0].String(), "192.0.2.5:123");
}

// A failed key exchange sends no request at all; it is retried after a
// backoff that doubles up to the poll interval (64 s here).
TEST_F(NTSExchangeTest, FailedKeyExchangeSendsNothingAndBacksOff) {
  f.ke->Set(base::Errorf("certificate verify failed: unable to get local issuer certificate"));
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  std::vector<base::Duration> waits;
  for (int i = 0; i < 8; ++i) {
    pollWhenDue(p);
    ntp::PeerLock lock(*p);
    waits.push_back(p->NextPoll - f.clock->Now());
  }
  const std::int64_t s = base::Second;
  EXPECT_EQ(waits, (std::vector<base::Duration>{2 * s, 4 * s, 8 * s, 16 * s, 32 * s, 64 * s, 64 * s, 64 * s}));
  EXPECT_EQ(f.ke->Calls().size(), 8u);
  EXPECT_TRUE(f.net->Dialled().empty());
  EXPECT_EQ(f.net->Exchanges(), 0);
  EXPECT_EQ(p->Snapshot().Reach, 0);
  // The reason once as a warning, repeats at DEBUG.
  const std::string text = f.out->Text();
  const std::string warn =
      "[WARN] [ntp.example] NTS-KE with ntp.example:4460 failed: certificate verify failed: unable "
      "to get local issuer certificate\n";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos);

  // Once it works, the source is polled.
  f.ke->Set(server.keyExchange(8));
  pollWhenDue(p);
  EXPECT_EQ(samples(*p), 1u);
}

// Every reply that is not an authenticated answer to this request gives no
// sample; a NAK, and running out of cookies, lead to a new key exchange.
TEST_F(NTSExchangeTest, UnauthenticatedRepliesGiveNoSample) {
  struct Case {
    Fault fault;
    const char* line;  // the DEBUG line
  };
  const Case cases[] = {
      {Fault::WrongKey, "[192.0.2.5] nts: authentication failed\n"},
      {Fault::WrongUID, "[192.0.2.5] nts: unique identifier mismatch\n"},
      {Fault::NoAuth, "[192.0.2.5] nts: no authenticator\n"},
      {Fault::Plain, "[192.0.2.5] nts: no unique identifier\n"},
      {Fault::NAK, "[192.0.2.5] NTS NAK (kiss code NTSN): new key exchange\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    f = EngineFixture{};
    server = NTSServer{};
    make();
    f.ke->Set(server.keyExchange(8));
    server.fault = c.fault;
    auto p = ntsPeer("ntp.example", "192.0.2.5");
    e->pollOnce(cancel, p);
    EXPECT_EQ(samples(*p), 0u);
    EXPECT_EQ(p->Snapshot().Reach, 0) << "counted as answered";
    EXPECT_NE(f.out->Text().find("[DEBUG] " + std::string(c.line)), std::string::npos) << f.out->Text();
    // The next poll: a new key exchange only after a NAK.
    server.fault = Fault::None;
    pollWhenDue(p);
    EXPECT_EQ(f.ke->Calls().size(), c.fault == Fault::NAK ? 2u : 1u);
    EXPECT_EQ(samples(*p), 1u);
    EXPECT_EQ(server.plainSeen, 0);
  }
}

TEST_F(NTSExchangeTest, NoCookiesLeftOrRefreshDueMeansANewKeyExchange) {
  f.ke->Set(server.keyExchange(2));
  server.fault = Fault::Silent;
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  pollWhenDue(p);
  EXPECT_EQ(f.ke->Calls().size(), 1u);
  EXPECT_EQ(f.net->Exchanges(), 2);
  pollWhenDue(p);  // both cookies spent on unanswered requests
  EXPECT_EQ(f.ke->Calls().size(), 2u);
  EXPECT_EQ(f.net->Exchanges(), 3);

  server.fault = Fault::None;
  f.cfg.NTSRefresh = 1000;
  f.ke->Set(server.keyExchange(8));
  make();
  auto q = ntsPeer("ntp.example", "192.0.2.6");
  e->pollOnce(cancel, q);
  const std::size_t before = f.ke->Calls().size();
  pollWhenDue(q);
  EXPECT_EQ(f.ke->Calls().size(), before);
  f.clock->Advance(1000 * base::Second);
  e->pollOnce(cancel, q);
  EXPECT_EQ(f.ke->Calls().size(), before + 1);

  // The largest interval the file may give is one that never comes.
  f.cfg.NTSRefresh = INT64_MAX;
  make();
  auto r = ntsPeer("ntp.example", "192.0.2.7");
  e->pollOnce(cancel, r);
  f.clock->Advance(1000000 * base::Second);
  e->pollOnce(cancel, r);
  EXPECT_EQ(f.ke->Calls().size(), before + 2);
}

TEST_F(NTSExchangeTest, CertificateDatesSkippedBeforeTheFirstUpdates) {
  f.cfg.NoCertTimeCheck = 3;
  make();
  f.ke->Set(base::Errorf("down"));
  e->pollOnce(cancel, ntsPeer("ntp.example", "192.0.2.5"));
  ASSERT_EQ(f.ke->Calls().size(), 1u);
  EXPECT_FALSE(f.ke->Calls()[0].params.checkTime);
}

TEST_F(NTSExchangeTest, ServerNamedByTheKeyExchangeIsResolved) {
  f.resolver->Set("time.example", {"2001:db8::7", "192.0.2.77"});
  f.ke->Set(server.keyExchange(8, "time.example", 4123));
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  ASSERT_EQ(f.net->Dialled().size(), 1u);
  EXPECT_EQ(f.net->Dialled()[0].String(), "192.0.2.77:4123");
  EXPECT_EQ(samples(*p), 1u);

  // A name that does not resolve fails the key exchange: nothing is sent.
  f.ke->Set(server.keyExchange(8, "nowhere.example"));
  auto q = ntsPeer("other.example", "192.0.2.6");
  e->pollOnce(cancel, q);
  EXPECT_EQ(f.net->Dialled().size(), 1u);
  EXPECT_NE(f.out->Text().find("[WARN] [other.example] NTS-KE with other.example:4460 failed: ntp server: "),
            std::string::npos);

  // An IPv6 address is taken bare or in brackets; what is neither a name
  // nor an address is said to be so.
  struct Case {
    const char* server;
    const char* dialled;  // empty: the exchange fails with why
    const char* why;
  };
  const Case cases[] = {
      {"[2001:db8::9]", "[2001:db8::9]:123", ""},
      {"2001:db8::9", "[2001:db8::9]:123", ""},
      {"[::1]", "[::1]:123", ""},
      {"[::1", "", "ntp server: [::1 is no host name or address"},
      {"time.example:123", "", "ntp server: time.example:123 is no host name or address"},
      {"[time.example]", "", "ntp server: [time.example] is no host name or address"},
  };
  std::vector<std::shared_ptr<ntp::Peer>> peers;  // each its own session
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    f.ke->Set(server.keyExchange(8, c.server));
    const std::size_t dialled = f.net->Dialled().size();
    peers.push_back(ntsPeer(std::string("v6-") + c.server, "192.0.2.8"));
    e->pollOnce(cancel, peers.back());
    if (*c.dialled != 0) {
      ASSERT_EQ(f.net->Dialled().size(), dialled + 1);
      EXPECT_EQ(f.net->Dialled().back().String(), c.dialled);
    } else {
      EXPECT_EQ(f.net->Dialled().size(), dialled);
      EXPECT_NE(f.out->Text().find(std::string(" failed: ") + c.why + "\n"), std::string::npos) << f.out->Text();
    }
  }
}

// A server that changed its cookie key and drops the old cookies in silence:
// after three unanswered requests a new key exchange, whose cookies it reads.
// It names the same server, so it counts as failed (a warning), but its
// keys are used.
TEST_F(NTSExchangeTest, UnansweredRequestsBringNewKeys) {
  f.ke->Set(server.keyExchange(8));
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  ASSERT_EQ(samples(*p), 1u);
  server.issued.clear();
  server.dropUnknown = true;
  for (int i = 0; i < 3; ++i) pollWhenDue(p);
  EXPECT_EQ(f.ke->Calls().size(), 1u) << "new keys before three requests went unanswered";
  EXPECT_EQ(p->Snapshot().NTSCookies, 5);
  f.ke->Set(server.keyExchange(8));
  pollWhenDue(p);
  EXPECT_EQ(f.ke->Calls().size(), 2u);
  EXPECT_EQ(samples(*p), 2u);
  EXPECT_EQ(p->Snapshot().NTSCookies, 8);
  EXPECT_NE(f.out->Text().find("[WARN] [ntp.example] NTS-KE with ntp.example:4460: 8 cookies, NTP server "
                               "192.0.2.5:123 again, which left the last 3 requests unanswered\n"),
            std::string::npos)
      << f.out->Text();
  // Answered again: no further key exchange.
  for (int i = 0; i < 4; ++i) pollWhenDue(p);
  EXPECT_EQ(f.ke->Calls().size(), 2u);
  EXPECT_EQ(samples(*p), 6u);
  EXPECT_EQ(server.plainSeen, 0);
}

// The network is down: the key exchange fails too, and the cookies left
// are still sent, one per poll, while each poll tries a key exchange again.
TEST_F(NTSExchangeTest, FailedKeyExchangeAfterSilenceKeepsTheCookies) {
  f.ke->Set(server.keyExchange(8));
  server.fault = Fault::Silent;
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  for (int i = 0; i < 3; ++i) pollWhenDue(p);
  f.ke->Set(base::Errorf("tcp connect: connection refused"));
  for (int i = 0; i < 3; ++i) pollWhenDue(p);
  EXPECT_EQ(f.ke->Calls().size(), 4u);
  EXPECT_EQ(f.net->Exchanges(), 6);
  EXPECT_EQ(p->Snapshot().NTSCookies, 2);
  const std::string warn =
      "[WARN] [ntp.example] NTS-KE with ntp.example:4460 failed: tcp connect: connection refused\n";
  const std::string text = f.out->Text();
  ASSERT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos);
}

// A key exchange that names the server that left the last requests
// unanswered counts as failed: the backoff grows on, so the next failure
// waits twice as long (with no cookie left, the poll waits for it).
TEST_F(NTSExchangeTest, SameUnansweringServerCountsAsFailure) {
  f.ke->Set(server.keyExchange(3));
  server.fault = Fault::Silent;
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  for (int i = 0; i < 4; ++i) pollWhenDue(p);  // three cookies spent, then new ones
  ASSERT_EQ(f.ke->Calls().size(), 2u);
  for (int i = 0; i < 2; ++i) pollWhenDue(p);  // the two left
  f.ke->Set(base::Errorf("down"));
  pollWhenDue(p);
  ASSERT_EQ(f.ke->Calls().size(), 3u);
  ntp::PeerLock lock(*p);
  EXPECT_EQ(p->NextPoll - f.clock->Now(), 4 * base::Second);
}

// Cookies in replies are bounded as in a key exchange (1024 bytes): a longer
// one is dropped, and the placeholders stay the size of the cookies kept.
TEST_F(NTSExchangeTest, OversizedCookiesFromRepliesDropped) {
  struct Case {
    std::size_t size;
    std::int64_t kept;  // cookies after the first poll
  };
  // Sizes in whole words: a field pads its body to one.
  for (const Case c : {Case{1024, 8}, Case{1028, 7}, Case{3000, 7}}) {
    SCOPED_TRACE(c.size);
    f = EngineFixture{};
    server = NTSServer{};
    make();
    f.ke->Set(server.keyExchange(8));
    server.replyCookieSize = c.size;
    auto p = ntsPeer("ntp.example", "192.0.2.5");
    e->pollOnce(cancel, p);
    EXPECT_EQ(samples(*p), 1u);
    EXPECT_EQ(p->Snapshot().NTSCookies, c.kept);
    const std::string line = base::Sprintf("[DEBUG] [192.0.2.5] nts: cookie of %zu bytes dropped (at most 1024)\n", c.size);
    EXPECT_EQ(f.out->Text().find(line) != std::string::npos, c.kept == 7) << f.out->Text();
  }
}

// What a worker learns after the stop (a key exchange, a reply, a kiss) it
// keeps to itself: no line above DEBUG, no dump file.
TEST_F(NTSExchangeTest, NothingSaidOrWrittenAfterTheStop) {
  test::TempDir dir;
  f.cfg.NTSDumpDir = dir.path() + "/nts";
  ASSERT_TRUE(nts::MakePrivateDir(f.cfg.NTSDumpDir).ok());
  make();
  f.ke->Set(server.keyExchange(8));
  f.ke->SetDuring([this] {
    cancel.Cancel();
    e->holdFrequency();
  });
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  EXPECT_EQ(f.ke->Calls().size(), 1u);
  EXPECT_EQ(f.net->Exchanges(), 0);
  EXPECT_EQ(p->Snapshot().NTSCookies, 0);
  EXPECT_TRUE(std::filesystem::is_empty(f.cfg.NTSDumpDir));
  EXPECT_EQ(f.out->Text().find("[INFO]"), std::string::npos) << f.out->Text();

  // Keys in place; the reply comes after the stop.
  cancel = base::Cancellation();
  f.ke->SetDuring(nullptr);
  make();
  auto q = ntsPeer("ntp.example", "192.0.2.6");
  e->pollOnce(cancel, q);
  ASSERT_EQ(samples(*q), 1u);
  std::filesystem::remove_all(f.cfg.NTSDumpDir);
  ASSERT_TRUE(nts::MakePrivateDir(f.cfg.NTSDumpDir).ok());
  f.net->SetHandler([this](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    e->holdFrequency();
    return server.answer(w);
  });
  std::size_t before = f.out->Text().size();
  pollWhenDue(q);
  EXPECT_TRUE(std::filesystem::is_empty(f.cfg.NTSDumpDir));

  // A kiss-o'-death after the stop is said at DEBUG only.
  make();
  f.net->SetHandler([this](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    e->holdFrequency();
    FakeReply r = EchoReply(w, 0x44454E59);  // DENY
    r.bytes[1] = 0;                          // stratum 0
    return r;
  });
  auto plain = ntp::NewPeer("192.0.2.7", "192.0.2.7", "server", 6, 10, false, false, false,
                            ntp::PeerOptions{f.clock, nullptr});
  e->pollOnce(cancel, plain);
  const std::string after = f.out->Text().substr(before);
  EXPECT_NE(after.find("[DEBUG] [192.0.2.7] server refuses service (kiss-o'-death DENY): no longer polled\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("[INFO]"), std::string::npos) << after;
  EXPECT_EQ(after.find("[WARN]"), std::string::npos) << after;
}

// With ntsdumpdir a restarted engine goes on with the kept keys and cookies:
// no key exchange, and the server reads the cookies it handed out before.
TEST_F(NTSExchangeTest, KeysAndCookiesKeptAcrossRestarts) {
  test::TempDir dir;
  f.cfg.NTSDumpDir = dir.path() + "/nts";
  ASSERT_TRUE(nts::MakePrivateDir(f.cfg.NTSDumpDir).ok());
  make();
  f.ke->Set(server.keyExchange(8, "127.0.0.9", 10123));
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  ASSERT_EQ(samples(*p), 1u);
  ASSERT_EQ(f.ke->Calls().size(), 1u);
  const std::string text = f.out->Text();
  // No key and no cookie is ever logged.
  EXPECT_EQ(text.find("1011121314"), std::string::npos);

  make();  // a new engine over the same folder
  auto q = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, q);
  EXPECT_EQ(f.ke->Calls().size(), 1u);
  EXPECT_EQ(samples(*q), 1u);
  EXPECT_EQ(server.verified, 2);
  EXPECT_EQ(f.net->Dialled().back().String(), "127.0.0.9:10123");
  EXPECT_EQ(q->Snapshot().NTSCookies, 8);
  EXPECT_NE(f.out->Text().find("[INFO] [ntp.example] NTS keys and 8 cookies from "), std::string::npos);

  // Another port for the key exchange is another source: its own exchange.
  make();
  auto r = ntsPeer("ntp.example", "192.0.2.5", 14460);
  e->pollOnce(cancel, r);
  EXPECT_EQ(f.ke->Calls().size(), 2u);
}

// A kept session whose NTP server the key exchange could not have named is
// ignored with a warning: the configured server's address and what the
// named server resolves to now are believed, nothing else.
TEST_F(NTSExchangeTest, KeptNTPServerMustBeOneTheKeyExchangeNames) {
  test::TempDir dir;
  f.cfg.NTSDumpDir = dir.path() + "/nts";
  ASSERT_TRUE(nts::MakePrivateDir(f.cfg.NTSDumpDir).ok());
  f.resolver->Set("time.example", {"192.0.2.77"});
  struct Case {
    const char* ntp;
    const char* server;
    bool used;
  };
  const Case cases[] = {
      {"192.0.2.5:123", "", true},                     // the configured server itself
      {"192.0.2.5:4123", "", true},                    // on the port it named
      {"192.0.2.77:4123", "time.example:4123", true},  // what the named server resolves to
      {"127.0.0.99:123", "", false},                   // named by nobody
      {"127.0.0.99:123", "time.example:123", false},   // not what the name stands for
      {"192.0.2.77:123", "time.example:4123", false},  // another port than named
      {"127.0.0.99:123", "127.0.0.99:123", true},      // an address named as such
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ntp) + " " + c.server);
    nts::Dump d;
    d.name = "ntp.example";
    d.ke = "ntp.example:4460";
    d.ntp = c.ntp;
    d.server = c.server;
    d.keUnixNanos = f.clock->Now().UnixNanos();
    d.c2s = server.c2s;
    d.s2c = server.s2c;
    d.cookies = {server.cookie(), server.cookie()};
    const std::string path = base::JoinPath(f.cfg.NTSDumpDir, nts::DumpFileName("ntp.example", "192.0.2.5"));
    ASSERT_TRUE(base::WriteFile(path, nts::EncodeDump(d)).ok());
    make();
    f.ke->Set(server.keyExchange(8));
    const std::size_t calls = f.ke->Calls().size();
    auto p = ntsPeer("ntp.example", "192.0.2.5");
    e->pollOnce(cancel, p);
    ASSERT_FALSE(f.net->Dialled().empty());
    if (c.used) {
      EXPECT_EQ(f.ke->Calls().size(), calls);
      EXPECT_EQ(f.net->Dialled().back().String(), c.ntp);
    } else {
      EXPECT_EQ(f.ke->Calls().size(), calls + 1);
      EXPECT_EQ(f.net->Dialled().back().String(), "192.0.2.5:123");
      EXPECT_NE(f.out->Text().find(std::string("[WARN] [ntp.example] nts dump ") + path +
                                   " not used: NTP server " + c.ntp +
                                   " is neither 192.0.2.5 nor one its key exchange named"),
                std::string::npos);
    }
  }
}

#ifndef _WIN32
// A dump folder made by another user before the service first ran, with a
// dump of theirs naming their server: it is refused, the keys come from the
// key exchange, the planted server gets nothing and no key is written into
// the planter's folder.
TEST_F(NTSExchangeTest, PlantedDumpFolderRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  test::TempDir dir;
  f.cfg.NTSDumpDir = dir.path() + "/nts";
  const uid_t planter = 12345;
  ASSERT_EQ(::mkdir(f.cfg.NTSDumpDir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(f.cfg.NTSDumpDir.c_str(), 0777), 0);
  nts::Dump d;
  d.name = "ntp.example";
  d.ke = "ntp.example:4460";
  d.ntp = "127.0.0.99:123";
  d.server = "127.0.0.99:123";
  d.keUnixNanos = f.clock->Now().UnixNanos();
  d.c2s = server.c2s;
  d.s2c = server.s2c;
  d.cookies = {server.cookie()};
  const std::string planted = f.cfg.NTSDumpDir + "/" + nts::DumpFileName("ntp.example", "192.0.2.5");
  ASSERT_TRUE(base::WriteFile(planted, nts::EncodeDump(d)).ok());
  ASSERT_EQ(::chown(planted.c_str(), planter, planter), 0);
  ASSERT_EQ(::chown(f.cfg.NTSDumpDir.c_str(), planter, planter), 0);
  const std::string before = *base::ReadFile(planted);

  make();
  f.ke->Set(server.keyExchange(8));
  auto p = ntsPeer("ntp.example", "192.0.2.5");
  e->pollOnce(cancel, p);
  EXPECT_EQ(f.ke->Calls().size(), 1u);
  ASSERT_EQ(f.net->Dialled().size(), 1u);
  EXPECT_EQ(f.net->Dialled()[0].String(), "192.0.2.5:123");
  EXPECT_EQ(samples(*p), 1u);
  EXPECT_NE(f.out->Text().find("[WARN] ntsdumpdir " + f.cfg.NTSDumpDir +
                               ": is owned by uid 12345, not by this user; NTS keys are neither read from "
                               "it nor kept in it"),
            std::string::npos);
  // Neither read nor written: the planter's file is as it was, alone.
  EXPECT_EQ(*base::ReadFile(planted), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(f.cfg.NTSDumpDir)) ++files;
  EXPECT_EQ(files, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(f.cfg.NTSDumpDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}
#endif

// Every member of an nts pool is an nts source of its own: its own key
// exchange with the member's address, the pool's name for the certificate.
TEST_F(NTSExchangeTest, PoolMembersEachExchangeKeys) {
  config::Source pool = EngineFixture::Pool("pool.example", 2);
  pool.NTS = true;
  pool.NTSPort = 4461;
  f.cfg.Sources = {pool, EngineFixture::Server("192.0.2.30")};
  f.resolver->Set("pool.example", {"192.0.2.21", "192.0.2.22"});
  make();
  ASSERT_TRUE(e->resolveAndBuildPeers(cancel).ok());
  const auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 3u);
  for (const auto& p : peers) {
    f.ke->Set(server.keyExchange(8));  // each member's own cookies
    e->pollOnce(cancel, p);
  }
  const auto calls = f.ke->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> eps;
  for (const auto& c : calls) {
    eps.insert(c.ep.String());
    EXPECT_EQ(c.params.host, "pool.example");
  }
  EXPECT_EQ(eps, (std::set<std::string>{"192.0.2.21:4461", "192.0.2.22:4461"}));
  // The plain server is polled as ever, with 48 bytes.
  EXPECT_EQ(server.plainSeen, 1);
  EXPECT_EQ(server.verified, 2);
  for (const auto& p : peers) EXPECT_EQ(p->Snapshot().NTS, p->Kind == "pool");
}

}  // namespace
}  // namespace horolin::engine
