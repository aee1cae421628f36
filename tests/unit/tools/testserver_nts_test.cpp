// The test server's NTS side against the client's codec: what it makes of a
// request, and that each fault of its replies is the fault the client's
// check reports, while its honest reply authenticates and brings cookies
// that the server takes back.
#include "tools/ntpserver/nts.h"

#include <gtest/gtest.h>

#include <string>

namespace horolin::tools {
namespace {

// The first byte holds the version in bits 3 to 5 and the mode in the low three. 0x20 is version
// 4, so mode 3 gives 0x23, a client request, and mode 4 gives 0x24, a server reply. A mode above 7
// would spill into the version bits.
nts::Bytes header(std::uint8_t mode) {
  nts::Bytes h(nts::kHeaderSize, 0);
  h[0] = static_cast<std::uint8_t>(0x20 | mode);
  h[1] = 2;
  h[40] = 0x5A;  // a transmit timestamp
  return h;
}

// EXPECT is used because ASSERT returns without a value, which a function that returns a key
// cannot do.
nts::SIVKey randomKey() {
  nts::SIVKey k{};
  EXPECT_TRUE(nts::RandomBytes(k));
  return k;
}

// The two keys are member initialisers, so they exist before SetUp has the server make a cookie
// from them. A test gets its own server, keys and cookie.
struct TestServerNTS : ::testing::Test {
  void SetUp() override {
    auto s = NTSServer::Start(NTSOptions{}, [](const std::string&) {});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    auto c = server->MakeCookie(c2s, s2c);
    ASSERT_TRUE(c);
    cookie = *c;
  }
  // A failed build is recorded as a test failure and yields an empty request, so the caller still
  // has something to work with.
  nts::Request request(const nts::SIVKey& key, const nts::Bytes& withCookie, std::size_t placeholders) {
    auto r = nts::BuildRequest(header(3), key, withCookie, placeholders);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nts::Request{};
  }

  std::unique_ptr<NTSServer> server;
  nts::SIVKey c2s = randomKey();
  nts::SIVKey s2c = randomKey();
  nts::Bytes cookie;
};

TEST_F(TestServerNTS, JudgesRequests) {
  auto other = NTSServer::Start(NTSOptions{}, [](const std::string&) {});
  ASSERT_TRUE(other);
  // Made from the same two keys as the fixture's cookie, so the issuing server is the only
  // difference the kBadCookie case depends on.
  auto foreign = (*other)->MakeCookie(c2s, s2c);
  ASSERT_TRUE(foreign);
  nts::Bytes truncated = request(c2s, cookie, 0).wire;
  truncated.resize(truncated.size() - 8);
  struct Case {
    const char* what;
    nts::Bytes packet;
    NTSRequest::Kind kind;
  };
  const Case cases[] = {
      {"plain", header(3), NTSRequest::kPlain},
      {"valid", request(c2s, cookie, 7).wire, NTSRequest::kValid},
      {"another server's cookie", request(c2s, *foreign, 0).wire, NTSRequest::kBadCookie},
      {"sealed with another key", request(randomKey(), cookie, 0).wire, NTSRequest::kBadAuth},
      {"cut short", truncated, NTSRequest::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NTSRequest r = server->Examine(c.packet);
    EXPECT_EQ(r.kind, c.kind) << r.why;
    // The keys must come back out of the cookie alone, since the server was handed them only in
    // MakeCookie.
    if (c.kind == NTSRequest::kValid) {
      EXPECT_EQ(r.c2s, c2s);
      EXPECT_EQ(r.s2c, s2c);
      EXPECT_EQ(r.req.placeholders, 7u);
    }
  }
}

TEST_F(TestServerNTS, RepliesAsTheirFaultSays) {
  struct Case {
    const char* reply;
    const char* error;  // what the client's check says; empty: accepted
    bool nak;
  };
  const Case cases[] = {
      {"ok", "", false},
      {"origin", "", false},  // header faults are authenticated like any reply
      {"badcookie", "", true},
      {"badauth", "authentication failed", false},
      {"baduid", "unique identifier mismatch", false},
      {"noauth", "no authenticator", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const nts::Request req = request(c2s, cookie, 2);
    const NTSRequest in = server->Examine(req.wire);
    ASSERT_EQ(in.kind, NTSRequest::kValid) << in.why;
    auto wire = server->Answer(in, header(4), c.reply);
    ASSERT_TRUE(wire) << wire.error().Message();
    auto check = nts::CheckReply(*wire, req.uid, s2c);
    // Tests the first character: an empty string means the reply must be accepted. Otherwise the
    // text only has to occur somewhere in the message.
    if (*c.error) {
      ASSERT_FALSE(check);
      EXPECT_NE(check.error().Message().find(c.error), std::string::npos) << check.error().Message();
      continue;
    }
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->nak, c.nak);
    if (c.nak) {
      EXPECT_EQ((*wire)[1], 0) << "a NAK has stratum 0";
      // Bytes 12 to 15 of an NTP header are the reference ID, which carries the kiss code when the
      // stratum is 0.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire->data()) + 12, 4), "NTSN");
      continue;
    }
    // One cookie for the one spent and one for each placeholder, each good
    // for the next request.
    ASSERT_EQ(check->cookies.size(), 3u);
    for (const nts::Bytes& next : check->cookies) {
      EXPECT_EQ(server->Examine(request(c2s, next, 0).wire).kind, NTSRequest::kValid);
    }
  }
}

TEST_F(TestServerNTS, CookieTheServerCannotOpenGetsANak) {
  // The cookie is 96 bytes of filler that the server did not issue, while the request itself is
  // still properly sealed with c2s.
  const nts::Request req = request(c2s, nts::Bytes(96, 0xC0), 0);
  const NTSRequest in = server->Examine(req.wire);
  ASSERT_EQ(in.kind, NTSRequest::kBadCookie);
  // The reply asked for is "ok", so the NAK has to come from the kind that Examine found and not
  // from a requested fault.
  auto wire = server->Answer(in, header(4), "ok");
  ASSERT_TRUE(wire);
  auto check = nts::CheckReply(*wire, req.uid, s2c);
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->nak);
}

// After Rekey the cookies made before no longer open; those made after do.
TEST_F(TestServerNTS, RekeyRetiresEveryEarlierCookie) {
  ASSERT_EQ(server->Examine(request(c2s, cookie, 0).wire).kind, NTSRequest::kValid);
  ASSERT_TRUE(server->Rekey());
  EXPECT_EQ(server->Examine(request(c2s, cookie, 0).wire).kind, NTSRequest::kBadCookie);
  auto fresh = server->MakeCookie(c2s, s2c);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(server->Examine(request(c2s, *fresh, 0).wire).kind, NTSRequest::kValid);
}

}  // namespace
}  // namespace horolin::tools
