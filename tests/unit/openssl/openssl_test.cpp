// What the key exchange and the authenticated packets take from OpenSSL,
// checked in every tree against the library it links: AES-CMAC (the core of
// AES-SIV) on known answers, and a TLS 1.3 handshake in memory with ALPN and
// the keying-material exporter, with a key and certificate made on the spot.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Cmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg) {
  MacPtr mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return {};
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(16);
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), msg.data(), msg.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

// AES-128-CMAC examples 1 to 4: the empty message (which every SIV of a
// request without plaintext starts from), one block, a partial last block,
// four blocks.
TEST(OpenSSL, AesCmacKnownAnswers) {
  const auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string msg64 =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    size_t bytes;
    const char* tag;
  };
  const Case cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                        {40, "dfa66747de9ae63030ca32611497c827"},
                        {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Cmac(key, FromHex(msg64.substr(0, 2 * c.bytes))), FromHex(c.tag));
  }
}

struct Identity {
  KeyPtr key;
  CertPtr cert;
};

// A P-256 key and a self-signed certificate for "localhost", valid for a day.
Identity MakeIdentity() {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  if (!id.key || !id.cert) return {};
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, id.key.get());
  if (X509_sign(x, id.key.get(), EVP_sha256()) == 0) return {};
  return id;
}

int SelectNtske(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char kOffer[] = "\x07ntske/1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Both ends in one thread over a BIO pair: the client offers only TLS 1.3
// and ALPN "ntske/1" and checks the server's certificate against the one it
// trusts; both ends then export the same keying material.
TEST(OpenSSL, Tls13HandshakeWithAlpnAndExporter) {
  Identity id = MakeIdentity();
  ASSERT_TRUE(id.key && id.cert);

  CtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  CtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(sctx && cctx);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(sctx.get(), TLS1_3_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(cctx.get(), TLS1_3_VERSION), 1);
  ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), id.cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), id.key.get()), 1);
  SSL_CTX_set_alpn_select_cb(sctx.get(), SelectNtske, nullptr);
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx.get()), id.cert.get()), 1);
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x07ntske/1";
  ASSERT_EQ(SSL_CTX_set_alpn_protos(cctx.get(), kAlpn, sizeof kAlpn - 1), 0);  // 0 is success here

  SslPtr server(SSL_new(sctx.get()));
  SslPtr client(SSL_new(cctx.get()));
  ASSERT_TRUE(server && client);
  BIO* cbio = nullptr;
  BIO* sbio = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&cbio, 0, &sbio, 0), 1);
  SSL_set_bio(client.get(), cbio, cbio);
  SSL_set_bio(server.get(), sbio, sbio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  ASSERT_EQ(SSL_set_tlsext_host_name(client.get(), "localhost"), 1);
  ASSERT_EQ(SSL_set1_host(client.get(), "localhost"), 1);

  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, rc);
        ASSERT_TRUE(err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) << "SSL error " << err;
      }
    }
  }
  ASSERT_TRUE(client_done && server_done);
  EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(client.get(), &proto, &proto_len);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(proto), proto_len), "ntske/1");

  const std::string_view label = "EXPORTER-network-time-security";
  const std::array<uint8_t, 5> context = {0, 0, 0, 15, 0};
  std::array<uint8_t, 32> ckey{};
  std::array<uint8_t, 32> skey{};
  for (auto [ssl, out] : {std::pair{client.get(), &ckey}, std::pair{server.get(), &skey}}) {
    ASSERT_EQ(SSL_export_keying_material(ssl, out->data(), out->size(), label.data(), label.size(),
                                         context.data(), context.size(), 1),
              1);
  }
  EXPECT_EQ(ckey, skey);
  EXPECT_NE(ckey, (std::array<uint8_t, 32>{}));
}

// The random source the cookies and Unique Identifiers come from.
TEST(OpenSSL, RandomBytesDiffer) {
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> b{};
  ASSERT_EQ(RAND_bytes(a.data(), a.size()), 1);
  ASSERT_EQ(RAND_bytes(b.data(), b.size()), 1);
  EXPECT_NE(a, b);
}

}  // namespace
