// Test support for the key exchange: certificates made in-process (a CA and
// server certificates with a chosen name and validity), a pair of connected
// in-memory streams, and a TLS server on one end that answers one NTS-KE
// request the way the test asks.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/nts/records.h"
#include "internal/nts/stream.h"

namespace horolin::nts::testing {

// ---- certificates

struct KeyCert {
  // Shared ownership lets a KeyCert be copied, for instance into a ServerSetup, while the issuer
  // stays usable for signing more certificates.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string CertPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert.get());
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating zero, so the text is copied by
    // length before the BIO is freed.
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that some values refer to: "hash" is computed from the
  // subject's public key, and "keyid" is taken from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy at the end of the list, so the extension made here still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate valid from notBefore to notAfter (Unix seconds), signed by
// issuer, or self-signed as a CA when there is none. dnsName empty: a CA.
inline KeyCert MakeCert(const std::string& commonName, const std::string& dnsName,
                        std::int64_t notBefore, std::int64_t notAfter, const KeyCert* issuer,
                        long serial) {
  KeyCert kc;
  kc.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  kc.cert.reset(x, X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notAfter));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own, so its subject name must already be set when it
  // is copied as the issuer name below.
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  // The public key has to be in place before the extensions, because the subject key identifier is
  // a hash of it. That identifier in turn comes before the authority one, which in a self-signed
  // certificate reads it back from the same certificate.
  X509_set_pubkey(x, kc.key.get());
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (dnsName.empty()) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExt(x, issuerCert, NID_ext_key_usage, "serverAuth");
    addExt(x, issuerCert, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid.
  X509_sign(x, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());
  return kc;
}

// ---- in-memory streams

struct Pipe {
  // One direction of a connection. The mutex guards both data and closed, and the condition
  // variable wakes a reader when either changes.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint8_t> data;
  bool closed = false;
  void Close() {
    std::lock_guard<std::mutex> l(mu);
    // Bytes already queued stay in place, so a reader can still drain them before it sees the end.
    closed = true;
    cv.notify_all();
  }
};

class PipeStream final : public Stream {
 public:
  PipeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeStream() override {
    // Closing out_ lets the peer read what is left and then the end of the stream; closing in_
    // makes the peer's later writes fail.
    out_->Close();
    in_->Close();
  }
  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    std::unique_lock<std::mutex> l(in_->mu);
    // Blocks without a timeout until there is data or the pipe is closed. For a nonzero len, a
    // result of 0 therefore means closed and drained, and a short count is normal.
    in_->cv.wait(l, [&] { return !in_->data.empty() || in_->closed; });
    std::size_t n = 0;
    while (n < len && !in_->data.empty()) {
      buf[n++] = in_->data.front();
      in_->data.pop_front();
    }
    return n;
  }
  base::Result<std::size_t> Write(const std::uint8_t* data, std::size_t len) override {
    std::lock_guard<std::mutex> l(out_->mu);
    if (out_->closed) return base::Errorf("write: connection closed");
    // The queue has no limit, so a write takes all the bytes at once and does not wait for the
    // reader; two ends writing at the same time cannot block each other.
    out_->data.insert(out_->data.end(), data, data + len);
    out_->cv.notify_all();
    return len;
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> StreamPair() {
  auto a = std::make_shared<Pipe>();
  auto b = std::make_shared<Pipe>();
  // The pipes are crossed: what the first stream writes into b the second reads, and the other way
  // round through a.
  return {std::make_unique<PipeStream>(a, b), std::make_unique<PipeStream>(b, a)};
}

// ---- the server end

inline int pipeWrite(BIO* b, const char* d, int n) {
  // The BIO's data pointer is the Stream set in run. As the streams block, no retry flag is
  // needed: an error becomes -1 and the end of the stream reads as 0.
  auto r = static_cast<Stream*>(BIO_get_data(b))->Write(reinterpret_cast<const std::uint8_t*>(d),
                                                       static_cast<std::size_t>(n));
  return r ? static_cast<int>(*r) : -1;
}
inline int pipeRead(BIO* b, char* d, int n) {
  auto r = static_cast<Stream*>(BIO_get_data(b))->Read(reinterpret_cast<std::uint8_t*>(d),
                                                      static_cast<std::size_t>(n));
  return r ? static_cast<int>(*r) : -1;
}
// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure, so
// this one command has to return 1.
inline long pipeCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
inline int pipeCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

struct ServerSetup {
  // Not explicit, so a test can pass a bare KeyCert where a setup is expected and get the
  // defaults.
  ServerSetup(KeyCert l, bool a = true, bool t = false, std::function<Bytes()> ans = {})  // NOLINT
      : leaf(std::move(l)), alpn(a), tls12Only(t), answer(std::move(ans)) {}
  KeyCert leaf;
  bool alpn = true;            // select ntske/1
  bool tls12Only = false;
  // The answer to the request; by default NTPv4, AES-SIV and two cookies.
  std::function<Bytes()> answer;
};

// What the server saw and derived.
struct ServerSide {
  // Written by the server's thread without a lock, so it may be read only through Join, which
  // waits for that thread to end. The keys stay zero if the handshake or the request fails.
  std::string sniName;
  bool gotRequest = false;
  SIVKey c2s{}, s2c{};
};

inline int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned int inlen, void*) {
  // The ALPN list format puts a length before each name: 7, then the seven characters of ntske/1.
  // It is static because the selected name can point into it after the callback returns.
  static const unsigned char want[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, want, sizeof want, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake ends in a fatal alert, instead of going on without
    // ALPN.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Runs one TLS server on stream on a thread of its own; Join waits for it.
class TLSServer {
 public:
  TLSServer(ServerSetup setup, std::unique_ptr<Stream> stream)
      : setup_(std::move(setup)), stream_(std::move(stream)) {
    thread_ = std::thread([this] { run(); });
  }
  // Destroying a std::thread that is still joinable ends the program. The wait lasts until run
  // returns, so the client's end has to finish its exchange or close, or this blocks.
  ~TLSServer() { Join(); }
  const ServerSide& Join() {
    // The check makes a second call harmless, so a test may call Join and the destructor may call
    // it again.
    if (thread_.joinable()) thread_.join();
    return side_;
  }

 private:
  void run() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (setup_.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, setup_.leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx, setup_.leaf.key.get());
    if (setup_.alpn) SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test pipe");
    BIO_meth_set_write(m, pipeWrite);
    BIO_meth_set_read(m, pipeRead);
    BIO_meth_set_ctrl(m, pipeCtrl);
    BIO_meth_set_create(m, pipeCreate);
    BIO* bio = BIO_new(m);
    BIO_set_data(bio, stream_.get());
    SSL* ssl = SSL_new(ctx);
    // The SSL object takes over the BIO, so SSL_free releases it below. The stream is not owned by
    // the BIO and has to outlive it.
    SSL_set_bio(ssl, bio, bio);
    if (SSL_accept(ssl) == 1) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      // The name is null when the client sent none, and it belongs to the SSL object, so it is
      // copied.
      side_.sniName = sni ? sni : "";
      MessageReader reader;
      std::uint8_t buf[512];
      // A request may arrive over several reads, so reading goes on until End of Message; an error
      // or an early end leaves the loop with Done still false.
      while (!reader.Done()) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || !reader.Feed(ByteView(buf, static_cast<std::size_t>(n))).ok()) break;
      }
      if (reader.Done()) {
        side_.gotRequest = ParseClientRequest(reader.Records()).ok();
        // The answer is sent even if the request did not parse; gotRequest is what tells a test
        // the difference.
        const Bytes ans = setup_.answer ? setup_.answer() : defaultAnswer();
        if (!ans.empty()) SSL_write(ssl, ans.data(), static_cast<int>(ans.size()));
        const char* label = kExporterLabel;
        const auto c = ExporterContext(kAEADAESSIVCMAC256, false);
        const auto s = ExporterContext(kAEADAESSIVCMAC256, true);
        // The final 1 says that the five-byte context is used. Label, context and length must
        // match the client's for both ends to derive the same key, and the export needs the
        // session, so it comes before SSL_free.
        SSL_export_keying_material(ssl, side_.c2s.data(), 32, label, std::strlen(label), c.data(), 5, 1);
        SSL_export_keying_material(ssl, side_.s2c.data(), 32, label, std::strlen(label), s.data(), 5, 1);
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    // Freed after SSL_free, because releasing the BIO still uses its method table.
    BIO_meth_free(m);
    SSL_CTX_free(ctx);
    stream_.reset();  // the client sees the end of the stream
    ERR_clear_error();
  }

  static Bytes defaultAnswer() {
    KEResponse r;
    r.aead = kAEADAESSIVCMAC256;
    // Distinct fills make the two cookies distinguishable. Server and port stay unset, so the
    // client has to fall back on its defaults.
    r.cookies = {Bytes(64, 0xA1), Bytes(64, 0xA2)};
    return ServerResponse(r);
  }

  ServerSetup setup_;
  std::unique_ptr<Stream> stream_;
  ServerSide side_;
  std::thread thread_;
};

}  // namespace horolin::nts::testing
