// S2V over AES-128-CMAC and the CTR pass over AES-128-CTR, both through
// OpenSSL's EVP interfaces.
#include "internal/nts/siv.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace horolin::nts {

namespace {

using Block = std::array<std::uint8_t, 16>;

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Doubling in GF(2^128) as S2V defines it.
Block dbl(const Block& in) {
  Block out{};
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] << 1);
    // Byte 0 is the most significant, so each byte takes in the top bit of the one after it.
    if (i + 1 < 16) out[i] = static_cast<std::uint8_t>(out[i] | (in[i + 1] >> 7));
  }
  // The bit shifted out at the top is folded back in as 0x87: a block of 0x80 followed by zeros
  // becomes zeros ending in 0x87.
  if (in[0] & 0x80) out[15] ^= 0x87;
  return out;
}

// CMAC under one key, usable for several messages in turn. The constructor cannot return an error,
// so a failed setup shows in Ok() and makes Compute return false.
class Cmac {
 public:
  explicit Cmac(std::span<const std::uint8_t, 16> key) {
    mac_.reset(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac_) return;
    ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!ctx_) return;
    params_[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_, 0);
    params_[1] = OSSL_PARAM_construct_end();
    std::memcpy(key_.data(), key.data(), 16);
    ok_ = true;
  }
  ~Cmac() { OPENSSL_cleanse(key_.data(), key_.size()); }
  // A copied params_ would still point at the cipher_ of the original object.
  Cmac(const Cmac&) = delete;
  Cmac& operator=(const Cmac&) = delete;

  bool Ok() const { return ok_; }

  // CMAC of the concatenation of the parts.
  bool Compute(std::initializer_list<ByteView> parts, Block& out) {
    if (!ok_) return false;
    // Starts a new message each time, dropping whatever an earlier Compute left in the context.
    if (EVP_MAC_init(ctx_.get(), key_.data(), key_.size(), params_) != 1) return false;
    for (ByteView p : parts) {
      // Empty parts are skipped, as they add nothing; with no data at all the result is the CMAC
      // of the empty message.
      if (!p.empty() && EVP_MAC_update(ctx_.get(), p.data(), p.size()) != 1) return false;
    }
    std::size_t len = 0;
    return EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  }

 private:
  std::unique_ptr<EVP_MAC, MacDeleter> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx_;
  char cipher_[12] = "AES-128-CBC";  // params_ points here
  OSSL_PARAM params_[2]{};
  std::array<std::uint8_t, 16> key_{};
  bool ok_ = false;
};

base::Error cryptoError(const char* what) { return base::Errorf("aes-siv: %s failed", what); }

// S2V over the associated data components and the plaintext.
base::Result<Block> s2v(const SIVKey& key, std::initializer_list<ByteView> ad, ByteView plaintext) {
  InitOpenSSL();
  // The first 16 bytes of the key are for the MAC; ctr takes the 16 after them.
  Cmac cmac(std::span<const std::uint8_t, 16>(key.data(), 16));
  if (!cmac.Ok()) return cryptoError("cmac setup");
  const Block zero{};
  Block d{};
  if (!cmac.Compute({ByteView(zero)}, d)) return cryptoError("cmac");
  // Each component gets its own CMAC and D is doubled in between, so order and boundaries count:
  // "ab", "c" gives another tag than "a", "bc". An empty component still changes the result.
  for (ByteView a : ad) {
    Block m{};
    if (!cmac.Compute({a}, m)) return cryptoError("cmac");
    d = dbl(d);
    for (std::size_t i = 0; i < 16; ++i) d[i] ^= m[i];
  }
  Block v{};
  if (plaintext.size() >= 16) {
    // The plaintext with D xored into its last 16 bytes.
    const std::size_t head = plaintext.size() - 16;
    Block tail{};
    // Of 20 plaintext bytes, head = 4 go in unchanged and the last 16 are combined with D.
    for (std::size_t i = 0; i < 16; ++i) tail[i] = plaintext[head + i] ^ d[i];
    if (!cmac.Compute({plaintext.first(head), ByteView(tail)}, v)) return cryptoError("cmac");
  } else {
    // A plaintext under 16 bytes is padded with 0x80 and zeros. The size is at most 15, so the
    // marker stays within the block; for an empty plaintext it lands on t[0].
    Block t = dbl(d);
    for (std::size_t i = 0; i < plaintext.size(); ++i) t[i] ^= plaintext[i];
    t[plaintext.size()] ^= 0x80;
    if (!cmac.Compute({ByteView(t)}, v)) return cryptoError("cmac");
  }
  return v;
}

// AES-128-CTR with the counter block derived from the synthetic IV.
base::Status ctr(const SIVKey& key, const Block& v, ByteView in, std::uint8_t* out) {
  // Two bits are cleared in the counter block only; the tag that is sent or compared keeps all of
  // v.
  Block q = v;
  q[8] &= 0x7F;
  q[12] &= 0x7F;
  // An empty input has nothing to encrypt, and out is then never touched.
  if (in.empty()) return base::Ok();
  std::unique_ptr<EVP_CIPHER_CTX, MacDeleter> c(EVP_CIPHER_CTX_new());
  if (!c) return cryptoError("ctr setup");
  int len = 0;
  int fin = 0;
  // CTR mode combines the input with a key stream, so this same call also decrypts for SIVOpen.
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key.data() + 16, q.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out + len, &fin) != 1 ||
      static_cast<std::size_t>(len + fin) != in.size()) {
    return cryptoError("ctr");
  }
  return base::Ok();
}

}  // namespace

// The tag comes first, then a ciphertext as long as the plaintext. The tag is computed over the
// plaintext and starts the encryption, so s2v has to run before ctr. Equal inputs give equal
// output; a caller that needs them to differ puts a fresh nonce in ad.
base::Result<Bytes> SIVSeal(const SIVKey& key, std::initializer_list<ByteView> ad,
                            ByteView plaintext) {
  auto v = s2v(key, ad, plaintext);
  if (!v) return v.error();
  Bytes out(kSIVTagSize + plaintext.size());
  std::memcpy(out.data(), v->data(), kSIVTagSize);
  if (auto st = ctr(key, *v, plaintext, out.data() + kSIVTagSize); !st) return st.error();
  return out;
}

// The tag covers the plaintext, so decryption has to come before the check. Input too short to
// hold a tag gets the same error as a wrong tag.
base::Result<Bytes> SIVOpen(const SIVKey& key, std::initializer_list<ByteView> ad, ByteView sealed) {
  if (sealed.size() < kSIVTagSize) return base::Errorf("authentication failed");
  Block v{};
  std::memcpy(v.data(), sealed.data(), kSIVTagSize);
  Bytes plain(sealed.size() - kSIVTagSize);
  if (auto st = ctr(key, v, sealed.subspan(kSIVTagSize), plain.data()); !st) return st.error();
  auto check = s2v(key, ad, plain);
  if (!check) return check.error();
  // The comparison takes the same time wherever the bytes differ, and plaintext that fails it is
  // wiped and not returned.
  if (CRYPTO_memcmp(check->data(), v.data(), kSIVTagSize) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Errorf("authentication failed");
  }
  return plain;
}

// May be called repeatedly and from several threads; the work is done once. It has to come before
// other OpenSSL calls, which could otherwise load the configuration file first.
void InitOpenSSL() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

// On failure the contents of out must not be used.
base::Status RandomBytes(std::span<std::uint8_t> out) {
  InitOpenSSL();
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Errorf("no random bytes from the cryptographic generator");
  }
  return base::Ok();
}

}  // namespace horolin::nts
