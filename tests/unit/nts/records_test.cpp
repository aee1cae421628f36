/*
 * Checks the NTS key exchange's record layer in both directions, comparing exact wire bytes and
 * the parsed results. Tests build a message with AppendRecord or the response helper, push it
 * through MessageReader by way of readAll, and hand the resulting records to ParseServerResponse
 * or ParseClientRequest. Framing faults are therefore tested on the reader, while faults in what
 * the records mean are tested on the parsers. The shared constants kEnd, kNTPv4 and kSIV are the
 * valid pieces around which each refused message is built.
 */
#include "internal/nts/records.h"

#include <gtest/gtest.h>

#include "tests/unit/nts/hex.h"

namespace horolin::nts {
namespace {

using testing::Hex;
using testing::ToHex;

// Feeds the whole message in one call and expects it to end exactly there, so wire has to finish
// with End of Message. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value; after a failure the caller still gets the records read so far.
std::vector<Record> readAll(const Bytes& wire) {
  MessageReader r;
  EXPECT_TRUE(r.Feed(wire).ok());
  EXPECT_TRUE(r.Done());
  return r.Records();
}

TEST(Records, ClientRequestBytes) {
  // Next Protocol NTPv4, AEAD 15, End of Message: each with the critical bit.
  EXPECT_EQ(ToHex(ClientRequest()), "800100020000" "80040002000f" "80000000");
}

TEST(Records, EncodeAndReadBackByteByByte) {
  Bytes wire;
  // A record is a two-byte type, a two-byte body length and the body, all big-endian. This one
  // gives 0005, 0005 and the five body bytes, with the top bit of the type clear because it is not
  // critical.
  AppendRecord(wire, Record{false, kRecNewCookie, Hex("01020304 05")});
  // The largest type that leaves the critical bit free: 0x7FFF with the bit set goes out as ffff.
  // Reading it back as 0x7FFF shows that the reader strips the bit from the type.
  AppendRecord(wire, Record{true, 0x7FFF, {}});
  AppendRecord(wire, WordsRecord(kRecNTPv4Port, true, {123}));
  AppendRecord(wire, Record{true, kRecEndOfMessage, {}});
  EXPECT_EQ(ToHex(wire), "0005000501020304" "05" "ffff0000" "80070002007b" "80000000");
  MessageReader r;
  // One byte per call splits headers and bodies at every possible place, so the reader has to keep
  // partial records between calls. Done has to stay false until the last byte of End of Message is
  // in.
  for (std::uint8_t b : wire) {
    EXPECT_FALSE(r.Done());
    ASSERT_TRUE(r.Feed(ByteView(&b, 1)).ok());
  }
  ASSERT_TRUE(r.Done());
  // End of Message is kept in the list too, which makes four records rather than three.
  ASSERT_EQ(r.Records().size(), 4u);
  EXPECT_FALSE(r.Records()[0].critical);
  EXPECT_EQ(r.Records()[0].body, Hex("0102030405"));
  EXPECT_TRUE(r.Records()[1].critical);
  EXPECT_EQ(r.Records()[1].type, 0x7FFF);
  EXPECT_EQ(r.Records()[2].body, Hex("007b"));
}

TEST(Records, ReaderBounds) {
  {  // a record longer than the cap is refused from its header alone
    MessageReader r;
    // Only four bytes go in: type 5 and a length of 0x0401, which is 1025. No body follows, so the
    // refusal can come only from the announced length.
    EXPECT_FALSE(r.Feed(Hex("0005 0401")).ok());
  }
  {  // a record of exactly the cap is taken
    Bytes wire;
    AppendRecord(wire, Record{false, kRecNewCookie, Bytes(kMaxRecordBody, 7)});
    MessageReader r;
    EXPECT_TRUE(r.Feed(wire).ok());
    EXPECT_EQ(r.Records().size(), 1u);
  }
  {  // a message that never ends stops at the message cap
    MessageReader r;
    Bytes rec;
    AppendRecord(rec, Record{false, kRecNewCookie, Bytes(1000, 1)});
    bool failed = false;
    // Each record takes 4 + 1000 bytes, so forty of them come to 40160 bytes and the message cap
    // must be reached within that. The loop is bounded so that a reader without a cap fails the
    // test instead of running on.
    for (int i = 0; i < 40 && !failed; ++i) failed = !r.Feed(rec).ok();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(r.Done());
  }
  {  // nothing may follow End of Message
    MessageReader r;
    // Trailing bytes are tried twice: here in the same call as End of Message, and below in a
    // later call, when the reader is already done.
    EXPECT_FALSE(r.Feed(Hex("80000000 0005")).ok());
    MessageReader r2;
    ASSERT_TRUE(r2.Feed(Hex("80000000")).ok());
    EXPECT_FALSE(r2.Feed(Hex("00")).ok());
  }
}

// Joins the records in the order given and adds nothing, so a caller that wants a complete message
// passes kEnd last.
Bytes response(std::initializer_list<Record> recs) {
  Bytes wire;
  for (const Record& r : recs) AppendRecord(wire, r);
  return wire;
}
// The fill byte marks each cookie, so a test can tell which ones were kept and in what order.
Record cookie(std::uint8_t fill) { return Record{false, kRecNewCookie, Bytes(40, fill)}; }
const Record kEnd{true, kRecEndOfMessage, {}};
const Record kNTPv4 = WordsRecord(kRecNextProtocol, true, {kProtocolNTPv4});
const Record kSIV = WordsRecord(kRecAEADAlgorithm, true, {kAEADAESSIVCMAC256});

TEST(Records, ServerResponseAccepted) {
  // The record of type 0x1234 is unknown but not critical, so it has to be skipped without an
  // error; the refused cases below include an unknown critical one.
  auto r = ParseServerResponse(readAll(response(
      {kNTPv4, kSIV, Record{false, 0x1234, Hex("ff")}, cookie(1), cookie(2),
       Record{true, kRecNTPv4Server, Bytes{'n', 't', 'p', '.', 'e', 'x'}},
       WordsRecord(kRecNTPv4Port, true, {10123}), kEnd})));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->aead, kAEADAESSIVCMAC256);
  ASSERT_EQ(r->cookies.size(), 2u);
  EXPECT_EQ(r->cookies[1], Bytes(40, 2));
  EXPECT_EQ(r->server, "ntp.ex");
  ASSERT_TRUE(r->port.has_value());
  EXPECT_EQ(*r->port, 10123);

  // No server or port record: the key exchange's host on port 123.
  auto plain = ParseServerResponse(readAll(response({kNTPv4, kSIV, cookie(1), kEnd})));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->server.empty());
  EXPECT_FALSE(plain->port.has_value());

  // More cookies than a client keeps: the first eight.
  Bytes many;
  AppendRecord(many, kNTPv4);
  AppendRecord(many, kSIV);
  // Cookies are filled with 0 to 11. Keeping the first eight leaves fill 7 at index 7, whereas
  // keeping the last eight would leave 11 there.
  for (std::uint8_t i = 0; i < 12; ++i) AppendRecord(many, cookie(i));
  AppendRecord(many, kEnd);
  auto m = ParseServerResponse(readAll(many));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->cookies.size(), kMaxCookies);
  EXPECT_EQ(m->cookies[7], Bytes(40, 7));
}

TEST(Records, ServerResponseRefused) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* want;
  };
  // Each entry departs from a valid response in one respect, and the message is compared in full,
  // so a refusal for another reason also fails. Numbers appear in decimal: type 0x4000 is reported
  // as 16384. The body 000f00 is refused because three bytes do not divide into 16-bit values.
  const Case cases[] = {
      {"error record", response({Record{true, kRecError, Hex("0001")}, kEnd}), "server error 1"},
      {"warning", response({kNTPv4, kSIV, Record{true, kRecWarning, Hex("0007")}, cookie(1), kEnd}),
       "server warning 7"},
      {"unknown critical", response({kNTPv4, kSIV, Record{true, 0x4000, {}}, cookie(1), kEnd}),
       "unknown critical record type 16384"},
      {"no aead", response({kNTPv4, cookie(1), kEnd}), "server offered no supported AEAD"},
      {"other aead", response({kNTPv4, WordsRecord(kRecAEADAlgorithm, true, {30}), cookie(1), kEnd}),
       "server offered no supported AEAD"},
      {"no protocol", response({kSIV, cookie(1), kEnd}), "server offered no NTPv4"},
      {"other protocol",
       response({WordsRecord(kRecNextProtocol, true, {0x8001}), kSIV, cookie(1), kEnd}),
       "server offered no NTPv4"},
      {"no cookie", response({kNTPv4, kSIV, kEnd}), "server sent no cookies"},
      {"empty cookie", response({kNTPv4, kSIV, Record{false, kRecNewCookie, {}}, kEnd}),
       "empty cookie"},
      {"odd aead body", response({kNTPv4, Record{true, kRecAEADAlgorithm, Hex("000f00")}, kEnd}),
       "malformed aead record (3 bytes)"},
      {"port 0", response({kNTPv4, kSIV, WordsRecord(kRecNTPv4Port, true, {0}), cookie(1), kEnd}),
       "ntpv4 port 0"},
      {"server with a space",
       response({kNTPv4, kSIV, Record{true, kRecNTPv4Server, Bytes{'a', ' ', 'b'}}, cookie(1), kEnd}),
       "malformed ntpv4 server record"},
  };
  for (const Case& c : cases) {
    // Every wire here is well framed and complete, so readAll's own checks pass and the refusal
    // comes from ParseServerResponse.
    auto r = ParseServerResponse(readAll(c.wire));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // A message cut before its end.
  EXPECT_FALSE(ParseServerResponse({kNTPv4, kSIV, cookie(1)}).ok());
}

// The server side reads what the client sends and answers in a form the
// client accepts.
TEST(Records, ServerSideRoundTrip) {
  // ClientRequest's bytes are read by the server-side parser, which must find one protocol and one
  // AEAD in them.
  auto req = ParseClientRequest(readAll(ClientRequest()));
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->protocols, std::vector<std::uint16_t>{kProtocolNTPv4});
  EXPECT_EQ(req->aeads, std::vector<std::uint16_t>{kAEADAESSIVCMAC256});
  // A request has to name a protocol, and below, an unknown critical record is refused on the
  // server side as well.
  EXPECT_FALSE(ParseClientRequest(readAll(response({kSIV, kEnd}))).ok());
  EXPECT_FALSE(ParseClientRequest(readAll(response({kNTPv4, Record{true, 99, {}}, kEnd}))).ok());

  KEResponse ans;
  ans.aead = kAEADAESSIVCMAC256;
  ans.cookies = {Bytes(64, 1), Bytes(64, 2)};
  ans.server = "127.0.0.5";
  ans.port = 10123;
  auto back = ParseServerResponse(readAll(ServerResponse(ans)));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->cookies, ans.cookies);
  EXPECT_EQ(back->server, ans.server);
  EXPECT_EQ(back->port, ans.port);
}

TEST(Records, ExporterContexts) {
  // The five context bytes are two for the protocol (0), two for the AEAD (15 is 000f) and one for
  // the direction: 00 from client to server, 01 from server to client. Both ends must build the
  // same bytes or their exported keys differ.
  const auto c2s = ExporterContext(15, false);
  const auto s2c = ExporterContext(15, true);
  EXPECT_EQ(ToHex(Bytes(c2s.begin(), c2s.end())), "0000000f00");
  EXPECT_EQ(ToHex(Bytes(s2c.begin(), s2c.end())), "0000000f01");
}

}  // namespace
}  // namespace horolin::nts
