/*
 * Tests AES-SIV sealing and opening in three ways: against fixed vectors, against OpenSSL's own
 * SIV cipher, and by altering one input at a time. SIVSeal and SIVOpen take a list of
 * associated-data components, while AEADSeal and AEADOpen take a nonce and one block of associated
 * data; the comparison with OpenSSL shows that the nonce goes in as the last component. Sealed
 * output is the 16-byte tag followed by a ciphertext as long as the plaintext.
 */
#include "internal/nts/siv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "tests/unit/nts/hex.h"

namespace horolin::nts {
namespace {

using testing::Hex;
using testing::ToHex;

// The hex must decode to at least k.size() bytes, since that many are copied whatever the length
// of b.
SIVKey keyOf(const char* hex) {
  SIVKey k{};
  const Bytes b = Hex(hex);
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// RFC 5297 appendix A: A.1 (deterministic, one associated data) and A.2
// (nonce-based: two associated data and the nonce as the last component).
TEST(SIV, RFC5297Vectors) {
  {
    const SIVKey key = keyOf("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
    const Bytes ad = Hex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
    const Bytes pt = Hex("11223344 55667788 99aabbcc ddee");
    // With 14 bytes of plaintext the result is 30 bytes: the first 16 are the tag and the other 14
    // the ciphertext.
    auto sealed = SIVSeal(key, {ad}, pt);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    EXPECT_EQ(ToHex(*sealed), "85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c");
    auto opened = SIVOpen(key, {ad}, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, pt);
  }
  {
    const SIVKey key = keyOf("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f");
    const Bytes ad1 = Hex(
        "00112233 44556677 8899aabb ccddeeff deaddada deaddada ffeeddcc bbaa9988 77665544 33221100");
    const Bytes ad2 = Hex("10203040 50607080 90a0");
    const Bytes nonce = Hex("09f91102 9d74e35b d84156c5 635688c0");
    const Bytes pt = Hex(
        "74686973 20697320 736f6d65 20706c61 696e7465 78742074 6f20656e 63727970 74207573 696e6720 "
        "5349562d 414553");
    // The order of the components is part of what is authenticated, so SIVOpen below has to list
    // them in the same order, nonce last.
    auto sealed = SIVSeal(key, {ad1, ad2, nonce}, pt);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    EXPECT_EQ(ToHex(*sealed),
              "7bdb6e3b432667eb06f4d14bff2fbd0fcb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3"
              "f748ba8af829ea64ad544a272e9c485b62a3fd5c0d");
    auto opened = SIVOpen(key, {ad1, ad2, nonce}, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, pt);
  }
}

// OpenSSL's own SIV cipher, which works for plaintexts that are not empty.
Bytes opensslSeal(const SIVKey& key, const Bytes& ad, const Bytes& nonce, const Bytes& pt) {
  // The name counts one half of the key: AES-128-SIV takes 32 bytes, 16 for S2V and 16 for CTR.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL hands over the tag separately, so the first 16 bytes are left free for it and the
  // ciphertext goes behind them, which gives the layout AEADSeal produces.
  Bytes out(16 + pt.size());
  int len = 0;
  // Each update without an output buffer adds one associated-data component, so the associated
  // data has to go in before the nonce. The chain stops at the first call that fails, and both
  // objects are still freed below.
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, nonce.data(), static_cast<int>(nonce.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + 16, &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  // A successful result holds at least the 16-byte tag, so an empty one can only mean failure.
  if (!ok) return {};
  return out;
}

// Around the 16-byte block where S2V changes how it treats the plaintext.
TEST(SIV, MatchesOpenSSLAcrossLengths) {
  const SIVKey key = keyOf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes ad = Hex("e3000000 00000000 deadbeef");
  const Bytes nonce = Hex("00112233445566778899aabbccddeeff");
  for (std::size_t n : {1, 15, 16, 17, 31, 32, 33, 100}) {
    Bytes pt(n);
    // The cast keeps the low byte: index 37 gives 262, stored as 6. As 7 is odd, no value repeats
    // within the 100 bytes used here, so misplaced blocks would show.
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto mine = AEADSeal(key, nonce, ad, pt);
    ASSERT_TRUE(mine.ok());
    // The associated data comes before the nonce here, the reverse of AEADSeal's order.
    const Bytes theirs = opensslSeal(key, ad, nonce, pt);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ToHex(*mine), ToHex(theirs)) << "plaintext of " << n << " bytes";
  }
}

// Every NTS request seals an empty plaintext: the tag alone must still bind
// the key, the nonce and every byte of the associated data.
TEST(SIV, EmptyPlaintextAndTampering) {
  const SIVKey key = keyOf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes ad = Hex("0102030405060708090a0b0c0d0e0f10111213");
  const Bytes nonce = Hex("ffeeddccbbaa99887766554433221100");
  auto sealed = AEADSeal(key, nonce, ad, {});
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  ASSERT_EQ(sealed->size(), kSIVTagSize);
  auto opened = AEADOpen(key, nonce, ad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());

  const Bytes pt = Hex("0204 0008 aabbccdd");
  auto sealedPT = AEADSeal(key, nonce, ad, pt);
  ASSERT_TRUE(sealedPT.ok());

  Bytes adCopy = ad, nonceCopy = nonce, tag = *sealed, ct = *sealedPT;
  for (std::size_t i = 0; i < adCopy.size(); ++i) {
    // Each round flips one bit and then restores it, so every attempt differs from the sealed
    // input in a single place.
    adCopy[i] ^= 1;
    EXPECT_FALSE(AEADOpen(key, nonce, adCopy, *sealed).ok()) << "ad byte " << i;
    adCopy[i] ^= 1;
  }
  for (std::size_t i = 0; i < nonceCopy.size(); ++i) {
    nonceCopy[i] ^= 0x80;
    EXPECT_FALSE(AEADOpen(key, nonceCopy, ad, *sealed).ok()) << "nonce byte " << i;
    nonceCopy[i] ^= 0x80;
  }
  // The eight plaintext bytes seal to 24, so this loop alters first the 16 tag bytes and then the
  // eight ciphertext bytes.
  for (std::size_t i = 0; i < ct.size(); ++i) {
    ct[i] ^= 4;
    EXPECT_FALSE(AEADOpen(key, nonce, ad, ct).ok()) << "sealed byte " << i;
    ct[i] ^= 4;
  }
  SIVKey other = key;
  // This key is tried on ct rather than on the bare tag: with an empty plaintext there is nothing
  // to decrypt, so the CTR half has no effect and the tag would still verify.
  other[31] ^= 1;  // the CTR half
  EXPECT_FALSE(AEADOpen(other, nonce, ad, ct).ok());
  other = key;
  other[0] ^= 1;  // the S2V half
  EXPECT_FALSE(AEADOpen(other, nonce, ad, *sealed).ok());
  // Too short to hold a tag, and a tag missing its last byte.
  EXPECT_FALSE(AEADOpen(key, nonce, ad, ByteView(tag).first(15)).ok());
  auto bad = AEADOpen(key, nonce, ad, Bytes{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "authentication failed");
}

TEST(SIV, RandomBytesDiffer) {
  // Both arrays start as zeros, so a RandomBytes that reported success without writing would leave
  // them equal and fail the test. Two random 32-byte values being equal by chance is out of
  // practical reach.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace horolin::nts
