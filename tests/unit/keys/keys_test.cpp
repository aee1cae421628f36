/*
 * Checks signing and verifying of packets with a 48-byte header, parsing of key file text, and the
 * choice of one key from a parsed list. Expected MACs are fixed values rather than computed here,
 * so a mistake shared by Sign and CheckReply cannot cancel itself out. Sign's output is compared
 * piece by piece and passed to CheckReply; after that, replies are built by hand and damaged in
 * one respect at a time. Error texts are compared whole, so a changed wording has to be changed
 * here too.
 */
#include "internal/keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace horolin::keys {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make a byte: "ff00" gives ff and 00. The input must have an even number of digits, as
// a lone last one is dropped; std::stoi throws on a pair such as "zz".
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes 0 to 47, all different, so a header that comes out shifted or reordered cannot compare
// equal.
Bytes header() {
  Bytes h(48);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

struct Vector {
  KeyType type;
  Bytes secret;
  std::string mac;  // full MAC of header(), computed independently
};

// digest(key || packet) for the hashes, AES-CMAC for AES128: values from
// Python's hashlib and the cryptography package.
const Vector kVectors[] = {
    {KeyType::AES128, hex("000102030405060708090a0b0c0d0e0f"), "5247121db0e50733fb83bab08fbba8ea"},
    {KeyType::SHA256, text("sha256 secret"), "6283b555189173bafe0c90635e537e33d1a709fdbf37161a7da7e8eb0bb47d54"},
    {KeyType::SHA1, text("sha1 secret"), "84ef22fc026ee5ff31e418894f39fc0cdb31f076"},
    {KeyType::MD5, text("md5 secret"), "44ba8b9c932a5ea7a9f249c229023075"},
};

TEST(Sign, HeaderThenKeyIDThenTheMACCutToWhatNTPv4Carries) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(TypeName(v.type));
    // The id has four different bytes, so the comparison with 1, 2, 3, 4 below fixes the order on
    // the wire as most significant byte first.
    const Key key(0x01020304, v.type, v.secret);
    auto wire = Sign(key, header());
    ASSERT_TRUE(wire) << wire.error().Message();
    const Bytes mac = hex(v.mac);
    // SHA256 gives 32 bytes and is cut to the first 20; the 16 bytes of AES128 and MD5 and the 20
    // of SHA1 go whole. The packet is thus 68 or 72 bytes long.
    const std::size_t size = v.type == KeyType::SHA256 ? 20 : mac.size();
    ASSERT_EQ(wire->size(), 48 + 4 + size);
    EXPECT_EQ(Bytes(wire->begin(), wire->begin() + 48), header());
    EXPECT_EQ(Bytes(wire->begin() + 48, wire->begin() + 52), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Bytes(wire->begin() + 52, wire->end()), Bytes(mac.begin(), mac.begin() + size));
    // What the other side does with it: the reply check takes its own.
    EXPECT_TRUE(CheckReply(key, *wire));
  }
  EXPECT_FALSE(Sign(Key(1, KeyType::MD5, text("k")), Bytes(47)));
}

TEST(CheckReply, OnlyTheKeysOwnMACOverTheHeader) {
  const Key key(7, KeyType::SHA256, text("sha256 secret"));
  // Index 1 is the SHA256 entry, so reordering kVectors breaks this test.
  const Bytes mac = hex(kVectors[1].mac);
  // Builds the datagram without Sign, so that MAC lengths Sign does not produce can be tried. An
  // empty m leaves 52 bytes: header and key id.
  const auto reply = [&](std::uint32_t id, Bytes m) {
    Bytes b = header();
    b.insert(b.end(), {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                       static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
    b.insert(b.end(), m.begin(), m.end());
    return b;
  };
  const Bytes cut(mac.begin(), mac.begin() + 20);
  Bytes flipped = cut;
  // The last byte of the cut MAC, so a comparison that stopped early would miss the change.
  flipped[19] ^= 1;
  Bytes changedHeader = reply(7, cut);
  changedHeader[40] ^= 0x80;  // the transmit time, after signing
  struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
    bool nak;
    const char* error;
  };
  // A key id of 0 with no MAC is accepted as a crypto-NAK although nothing in it is signed, so a
  // caller has to look at nak as well as at success. The same 52 bytes with id 7 are an error.
  const Case cases[] = {
      {"cut to 20 bytes", reply(7, cut), true, false, ""},
      {"full 32 bytes", reply(7, mac), true, false, ""},
      {"crypto-NAK", reply(0, {}), true, true, ""},
      {"plain reply", header(), false, false, "reply carries no MAC"},
      {"three bytes", Bytes(51, 0), false, false, "reply ends in 3 bytes that are no MAC"},
      {"key id without MAC", reply(7, {}), false, false, "reply carries key id 7 without a MAC"},
      {"another key", reply(8, cut), false, false, "reply is signed with key 8, not 7"},
      {"MAC of 16 bytes", reply(7, Bytes(cut.begin(), cut.begin() + 16)), false, false,
       "reply carries a MAC of 16 bytes, SHA256 gives 20"},
      {"one bit of the MAC", reply(7, flipped), false, false, "reply's MAC does not verify with key 7"},
      {"one bit of the header", changedHeader, false, false, "reply's MAC does not verify with key 7"},
      {"short", Bytes(47), false, false, "reply of 47 bytes has no header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckReply(key, c.datagram);
    ASSERT_EQ(got.ok(), c.ok) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(got->nak, c.nak);
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The same bytes under another secret of the same id.
  EXPECT_FALSE(CheckReply(Key(7, KeyType::SHA256, text("other secret")), reply(7, cut)));
  // A full-length MAC is taken for SHA256 alone.
  const Key sha1(7, KeyType::SHA1, text("sha1 secret"));
  EXPECT_FALSE(CheckReply(sha1, reply(7, Bytes(32))));
}

TEST(ParseKeys, TheReferenceFormat) {
  auto keys = ParseKeys(
      "# keys of the time servers\n"
      "\n"
      "1 AES128 HEX:000102030405060708090A0B0C0D0E0F\n"
      "  2 sha256 ASCII:with#hash   # comment after a space\n"
      "3 SHA1 plaintext\r\n"
      "4 md5 hex:ff00\n"
      "4294967295 HEX:61\n");  // no type: MD5
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 5u);
  struct Want {
    std::uint32_t id;
    KeyType type;
    Bytes secret;
  };
  const Want want[] = {{1, KeyType::AES128, hex("000102030405060708090a0b0c0d0e0f")},
                       {2, KeyType::SHA256, text("with#hash")},
                       {3, KeyType::SHA1, text("plaintext")},
                       {4, KeyType::MD5, Bytes{0xff, 0x00}},
                       {4294967295u, KeyType::MD5, text("a")}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*keys)[i].ID(), want[i].id);
    EXPECT_EQ((*keys)[i].Type(), want[i].type);
    const auto s = (*keys)[i].Secret();
    EXPECT_EQ(Bytes(s.begin(), s.end()), want[i].secret) << i;
  }
  // No keys is a valid parse; it is ChooseKey that turns an empty list into an error.
  auto empty = ParseKeys("# nothing\n\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseKeys, BadLinesNameTheLineNeverTheKey) {
  const std::string secret = "Sup3rSecretKeyText";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"1 SHA1 " + secret + " extra\n", "line 1: a key is ID TYPE KEY, this line has 4 words"},
      {"# c\n" + secret + "\n", "line 2: a key is ID TYPE KEY, this line has 1 words"},
      {"0 SHA1 " + secret + "\n", "line 1: the key id is not a number from 1 to 4294967295"},
      {"4294967296 SHA1 " + secret + "\n", "line 1: the key id is not a number from 1 to 4294967295"},
      {"x1 SHA1 " + secret + "\n", "line 1: the key id is not a number from 1 to 4294967295"},
      {"1 SHA512 " + secret + "\n", "line 1: key 1: the type is none of AES128, SHA256, SHA1, MD5"},
      {"1 " + secret + " SHA1\n", "line 1: key 1: the type is none of AES128, SHA256, SHA1, MD5"},
      {"1 SHA1 HEX:abc\n", "line 1: key 1: HEX key of 3 digits: not an even number of them"},
      {"1 SHA1 HEX:zz\n", "line 1: key 1: HEX key with a character that is no hexadecimal digit"},
      {"1 SHA1 HEX:\n", "line 1: key 1: HEX key of 0 digits: not an even number of them"},
      {"1 SHA1 ASCII:\n", "line 1: key 1: empty key"},
      {"1 AES128 " + secret + "\n", "line 1: key 1: an AES128 key is 16 bytes, this one is 18"},
      {"1 AES128 HEX:00112233445566778899aabbccddeeff00\n",
       "line 1: key 1: an AES128 key is 16 bytes, this one is 17"},
      {"1 SHA1 " + std::string(513, 'k') + "\n", "line 1: key 1: key of 513 bytes: at most 512"},
      {"1 SHA1 a\n\n1 MD5 " + secret + "\n", "line 3: key 1 again (first on line 1)"},
  };
  for (const Case& c : cases) {
    auto got = ParseKeys(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(got.error().Message().find(secret), std::string::npos);
  }
}

TEST(ChooseKey, TheOnlyKeyOrTheOneNamed) {
  // The ids 1, 5 and 9 are not the positions 1, 2 and 3, so getting the MD5 key for 9 below shows
  // that the lookup goes by id.
  const auto three = [] {
    std::vector<Key> k;
    k.emplace_back(1, KeyType::AES128, Bytes(16, 1));
    k.emplace_back(5, KeyType::SHA1, text("b"));
    k.emplace_back(9, KeyType::MD5, text("c"));
    return k;
  };
  std::vector<Key> one;
  one.emplace_back(5, KeyType::SHA1, text("b"));
  auto only = ChooseKey(one, 0);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->ID(), 5u);
  auto named = ChooseKey(three(), 9);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Type(), KeyType::MD5);
  // Being the single key is not enough once an id is given: the id has to match.
  EXPECT_FALSE(ChooseKey(one, 6));

  std::vector<Key> two;
  two.emplace_back(1, KeyType::SHA1, text("a"));
  two.emplace_back(2, KeyType::SHA1, text("b"));
  struct Case {
    std::vector<Key> keys;
    std::uint32_t id;
    const char* error;
  };
  // Not const, since the keys are moved out of each case on the way into ChooseKey; a case can be
  // used once.
  std::vector<Case> cases;
  cases.push_back({two, 0, "holds keys 1 and 2: name the one to use with the source's key option"});
  cases.push_back({three(), 0, "holds keys 1, 5 and 9: name the one to use with the source's key option"});
  cases.push_back({three(), 4, "has no key 4 (it holds 1, 5 and 9)"});
  cases.push_back({{}, 0, "holds no key"});
  // An empty list gives the same message whether or not an id is given.
  cases.push_back({{}, 3, "holds no key"});
  for (Case& c : cases) {
    auto got = ChooseKey(std::move(c.keys), c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace horolin::keys
