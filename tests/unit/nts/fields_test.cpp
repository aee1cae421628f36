/*
 * Runs NTS extension fields through both ends of the exchange in memory, with fixed keys and no
 * network. Requests go from BuildRequest to ParseRequest and VerifyRequest under the c2s key;
 * replies go from BuildReply or BuildNAK to CheckReply, which needs the request's identifier and
 * the s2c key. The refusal tests alter or reorder finished packets, or assemble them by hand with
 * AppendExtField, and several compare the exact message to show which check stopped the packet.
 */
#include "internal/nts/fields.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/nts/hex.h"

namespace horolin::nts {
namespace {

using testing::Hex;

// Gives a key of consecutive bytes: base 0x10 yields 0x10, 0x11, 0x12 and so on. The bases used in
// Pair make the two keys differ at each position.
SIVKey fill(std::uint8_t base) {
  SIVKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
  return k;
}

Bytes header(std::uint8_t mode, std::uint8_t stratum, std::uint32_t refid = 0) {
  Bytes h(kHeaderSize, 0);
  // 0x20 is version 4 shifted into bits 3 to 5, with the mode in the low three bits: mode 3
  // (client) gives 0x23 and mode 4 (server) gives 0x24.
  h[0] = static_cast<std::uint8_t>(0x20 | mode);
  h[1] = stratum;
  // The reference identifier goes out in network byte order, most significant byte first. In a
  // stratum 0 reply it holds the kiss code, which is how the NAK test passes kKissNTSN.
  h[12] = static_cast<std::uint8_t>(refid >> 24);
  h[13] = static_cast<std::uint8_t>(refid >> 16);
  h[14] = static_cast<std::uint8_t>(refid >> 8);
  h[15] = static_cast<std::uint8_t>(refid);
  h[40] = 0xAB;  // a transmit timestamp
  return h;
}

struct Pair {
  SIVKey c2s = fill(0x10);
  SIVKey s2c = fill(0x80);
  Bytes cookie = Bytes(100, 0xC0);
};

TEST(Fields, Layout) {
  Bytes out;
  AppendExtField(out, 0x0204, Hex("010203"));
  // Three body bytes are padded with a zero to a multiple of four, and the length counts the
  // 4-byte field header and the padding: 4 + 4 = 8. The parser hands the padding back as part of
  // the body, hence 4 bytes below.
  EXPECT_EQ(out, Hex("0204 0008 01020300"));
  auto f = ParseExtFields([&] {
    Bytes p(kHeaderSize, 0);
    p.insert(p.end(), out.begin(), out.end());
    return p;
  }());
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].offset, kHeaderSize);
  EXPECT_EQ((*f)[0].body.size(), 4u);

  // In order: a length that is not a multiple of four, a length of 12 with only 8 bytes present, a
  // length smaller than the field's own header, and a field cut off inside its type.
  for (const char* bad : {"0204 0006 0102", "0204 000c 01020304", "0204 0002", "02"}) {
    Bytes p(kHeaderSize, 0);
    const Bytes tail = Hex(bad);
    p.insert(p.end(), tail.begin(), tail.end());
    EXPECT_FALSE(ParseExtFields(p).ok()) << bad;
  }
}

// The client's request checked by the server's side, and the server's reply
// checked by the client's, with fixed keys.
TEST(Fields, RequestAndReplyBothWays) {
  Pair k;
  auto req = BuildRequest(header(3, 0), k.c2s, k.cookie, 3);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  // Header, identifier, cookie, three placeholders and the authenticator.
  EXPECT_EQ(req->wire.size(), kHeaderSize + 36 + 104 + 3 * 104 + 40);

  // Parsing takes no key, so its success says nothing about authenticity; that is decided by
  // VerifyRequest.
  auto seen = ParseRequest(req->wire);
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  EXPECT_EQ(seen->uid, req->uid);
  EXPECT_EQ(seen->cookie, k.cookie);
  EXPECT_EQ(seen->placeholders, 3u);
  EXPECT_TRUE(VerifyRequest(req->wire, *seen, k.c2s).ok());
  EXPECT_FALSE(VerifyRequest(req->wire, *seen, k.s2c).ok());

  // Another request gets another identifier and nonce.
  auto req2 = BuildRequest(header(3, 0), k.c2s, k.cookie, 3);
  ASSERT_TRUE(req2.ok());
  EXPECT_NE(req2->uid, req->uid);
  // The last 36 bytes are the authenticator's body: two lengths, nonce and tag.
  EXPECT_NE(Bytes(req2->wire.end() - 36, req2->wire.end()), Bytes(req->wire.end() - 36, req->wire.end()));

  // Four cookies answer this request: one for the cookie it spent and one for each of its three
  // placeholders.
  const std::vector<Bytes> fresh = {Bytes(100, 1), Bytes(100, 2), Bytes(100, 3), Bytes(100, 4)};
  auto reply = BuildReply(header(4, 2), seen->uid, k.s2c, fresh);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  auto check = CheckReply(*reply, req->uid, k.s2c);
  ASSERT_TRUE(check.ok()) << check.error().Message();
  EXPECT_FALSE(check->nak);
  EXPECT_EQ(check->cookies, fresh);

  // The reply does not authenticate under the other key, nor for another request.
  auto wrongKey = CheckReply(*reply, req->uid, k.c2s);
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_EQ(wrongKey.error().Message(), "authentication failed");
  auto wrongUID = CheckReply(*reply, req2->uid, k.s2c);
  ASSERT_FALSE(wrongUID.ok());
  EXPECT_EQ(wrongUID.error().Message(), "unique identifier mismatch");
}

TEST(Fields, TamperedRequestRefused) {
  Pair k;
  auto req = BuildRequest(header(3, 0), k.c2s, k.cookie, 0);
  ASSERT_TRUE(req.ok());
  // Any byte before the authenticator, including the header, is covered.
  for (std::size_t i : {std::size_t{0}, std::size_t{40}, std::size_t{60}, std::size_t{150}}) {
    Bytes w = req->wire;
    w[i] ^= 1;
    auto seen = ParseRequest(w);
    // Parsing still succeeds because none of the flipped bytes is a field's type or length: 0 and
    // 40 are in the header, 60 is in the identifier and 150 in the cookie. The refusal therefore
    // has to come from the authenticator.
    ASSERT_TRUE(seen.ok());
    EXPECT_FALSE(VerifyRequest(w, *seen, k.c2s).ok()) << "byte " << i;
  }
}

TEST(Fields, ReplyRefused) {
  Pair k;
  auto req = BuildRequest(header(3, 0), k.c2s, k.cookie, 0);
  ASSERT_TRUE(req.ok());
  auto good = BuildReply(header(4, 2), req->uid, k.s2c, {Bytes(100, 1)});
  ASSERT_TRUE(good.ok());

  Bytes tamperedHeader = *good;
  tamperedHeader[47] ^= 1;  // the transmit timestamp
  Bytes tamperedCipher = *good;
  // The authenticator comes last and ends with the sealed cookie, so five bytes from the end is
  // inside the sealed data.
  tamperedCipher[tamperedCipher.size() - 5] ^= 1;
  Bytes noAuth = BuildNAK(header(4, 2), req->uid);  // an identifier and nothing else
  Bytes noUID = header(4, 2);
  Bytes uidAfterAuth;
  {
    // The identifier placed after the authenticator is not authenticated.
    auto r = BuildReply(header(4, 2), req->uid, k.s2c, {});
    ASSERT_TRUE(r.ok());
    uidAfterAuth = header(4, 2);
    // Skips the header and the 36-byte identifier field, leaving the authenticator alone. Its seal
    // covered the identifier and no longer holds, so the expected "no unique identifier" also
    // shows that the identifier is looked for before the seal is checked.
    uidAfterAuth.insert(uidAfterAuth.end(), r->begin() + kHeaderSize + 36, r->end());
    AppendExtField(uidAfterAuth, kEFUniqueIdentifier, req->uid);
  }
  struct Case {
    const char* name;
    const Bytes* wire;
    const char* want;
  };
  const Case cases[] = {
      {"header changed", &tamperedHeader, "authentication failed"},
      {"ciphertext changed", &tamperedCipher, "authentication failed"},
      {"no authenticator", &noAuth, "no authenticator"},
      {"no identifier", &noUID, "no unique identifier"},
      {"identifier after the authenticator", &uidAfterAuth, "no unique identifier"},
  };
  for (const Case& c : cases) {
    auto r = CheckReply(*c.wire, req->uid, k.s2c);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(Fields, NAK) {
  Pair k;
  auto req = BuildRequest(header(3, 0), k.c2s, k.cookie, 0);
  ASSERT_TRUE(req.ok());
  // A NAK carries no authenticator, so CheckReply can tie it to the request only by stratum 0, the
  // kiss code and the echoed identifier.
  const Bytes nak = BuildNAK(header(4, 0, kKissNTSN), req->uid);
  auto r = CheckReply(nak, req->uid, k.s2c);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->nak);
  EXPECT_TRUE(r->cookies.empty());
  // A NAK for another request is no NAK for this one.
  UID other = req->uid;
  other[0] ^= 1;
  EXPECT_FALSE(CheckReply(nak, other, k.s2c).ok());
  // Another kiss code without an authenticator is just unauthenticated.
  EXPECT_FALSE(CheckReply(BuildNAK(header(4, 0, 0x52415445), req->uid), req->uid, k.s2c).ok());
}

TEST(Fields, ServerRequestRefused) {
  Pair k;
  auto req = BuildRequest(header(3, 0), k.c2s, k.cookie, 0);
  ASSERT_TRUE(req.ok());
  Bytes noCookie = header(3, 0);
  AppendExtField(noCookie, kEFUniqueIdentifier, req->uid);
  Bytes twoCookies = noCookie;
  AppendExtField(twoCookies, kEFCookie, k.cookie);
  AppendExtField(twoCookies, kEFCookie, k.cookie);
  Bytes noAuth = noCookie;
  AppendExtField(noAuth, kEFCookie, k.cookie);
  for (const Bytes* w : {&noCookie, &twoCookies, &noAuth}) EXPECT_FALSE(ParseRequest(*w).ok());
}

// A server may take another nonce length; the authenticator still binds it.
TEST(Fields, ReplyWithAShorterNonce) {
  Pair k;
  auto req = BuildRequest(header(3, 0), k.c2s, k.cookie, 0);
  ASSERT_TRUE(req.ok());
  Bytes wire = header(4, 2);
  AppendExtField(wire, kEFUniqueIdentifier, req->uid);
  Bytes plain;
  AppendExtField(plain, kEFCookie, Bytes(100, 9));
  const Bytes nonce(12, 0x5A);
  // The packet as built so far is the associated data, so sealing has to come before the
  // authenticator is appended to wire.
  auto sealed = AEADSeal(k.s2c, nonce, wire, plain);
  ASSERT_TRUE(sealed.ok());
  // Nonce length, then ciphertext length, both 16-bit big-endian. The 104-byte cookie field plus a
  // 16-byte tag seals to 120 bytes, so this is 0, 12, 0, 120.
  Bytes body = {0, 12, static_cast<std::uint8_t>(sealed->size() >> 8),
                static_cast<std::uint8_t>(sealed->size() & 0xFF)};
  body.insert(body.end(), nonce.begin(), nonce.end());
  body.insert(body.end(), sealed->begin(), sealed->end());
  AppendExtField(wire, kEFAuthenticator, body);
  auto r = CheckReply(wire, req->uid, k.s2c);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->cookies, std::vector<Bytes>{Bytes(100, 9)});
  // The body is 4 + 12 + 120 = 136 bytes and needs no padding, so the sealed data ends the packet
  // and the byte before it is the nonce's last.
  wire[wire.size() - sealed->size() - 1] ^= 1;  // the nonce's last byte
  EXPECT_FALSE(CheckReply(wire, req->uid, k.s2c).ok());
}

}  // namespace
}  // namespace horolin::nts
