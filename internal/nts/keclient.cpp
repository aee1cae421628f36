// The TLS client of the key exchange over a Stream: OpenSSL talks to the
// stream through a BIO of its own, so the same code runs over the system's
// TCP and over the in-memory streams of the tests.
#include "internal/nts/keclient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>

#include "internal/nts/records.h"
#include "internal/nts/trust.h"

namespace horolin::nts {

namespace {

// ALPN wire form: a length byte, 7, and then the seven characters of the name, 8 bytes in all.
// SSL_set_alpn_protos takes the whole array, while the check after the handshake compares from the
// second byte, since OpenSSL reports the chosen name without its length.
constexpr unsigned char kALPN[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};
constexpr std::size_t kReadChunk = 4096;

struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

// What the BIO reads and writes, and the stream's last failure.
struct StreamIO {
  Stream* stream = nullptr;
  // Empty as long as no Read or Write has failed; Exchange relies on that to tell a failed stream
  // from one that simply ended.
  std::string error;
};

// With the retry flags cleared, a -1 is final for OpenSSL and not a request to call again. A short
// write is passed on as its count.
int bioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<StreamIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto n = io->stream->Write(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  if (!n) {
    io->error = n.error().Message();
    return -1;
  }
  return static_cast<int>(*n);
}

// A Read of 0 bytes goes to OpenSSL as 0 and leaves io->error empty, which is how Exchange
// recognises an end of stream.
int bioRead(BIO* b, char* buf, int len) {
  auto* io = static_cast<StreamIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto n = io->stream->Read(reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(len));
  if (!n) {
    io->error = n.error().Message();
    return -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes during the handshake and gives up if that fails, so flush must answer 1; nothing
// is buffered here. Every other command gets 0, meaning unsupported.
long bioCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write a BIO not marked as initialised. Its StreamIO is attached
// later, by Exchange.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Peeks instead of popping, so the queue stays intact for a later check.
std::string lastSSLError() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "handshake failed";
}

}  // namespace

struct TLSClient::State {
  std::unique_ptr<SSL_CTX, SSLDeleter> ctx;
  std::unique_ptr<BIO_METHOD, SSLDeleter> method;
  // A copy, since each Exchange points its VerifyContext here and the caller's configuration may
  // be gone by then.
  TrustConfig trust;
  bool haveFiles = false;
};

TLSClient::TLSClient(std::unique_ptr<State> st) : st_(std::move(st)) {}
TLSClient::~TLSClient() = default;

base::Result<std::shared_ptr<TLSClient>> TLSClient::New(const TrustConfig& trust) {
  InitOpenSSL();
  // Has to run before SSL_CTX_new, whose implicit initialisation would otherwise load the system's
  // OpenSSL configuration file. The strings supply the reasons lastSSLError returns.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  auto st = std::make_unique<State>();
  st->trust = trust;
  st->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!st->ctx) return base::Errorf("tls: %s", lastSSLError().c_str());
  SSL_CTX* ctx = st->ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // One exchange per connection: no tickets to keep.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (auto ok = setupTrust(ctx, st->trust, st->haveFiles); !ok) return ok.error();
  st->method.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "horolin stream"));
  if (!st->method) return base::Errorf("tls: %s", lastSSLError().c_str());
  BIO_meth_set_write(st->method.get(), bioWrite);
  BIO_meth_set_read(st->method.get(), bioRead);
  BIO_meth_set_ctrl(st->method.get(), bioCtrl);
  BIO_meth_set_create(st->method.get(), bioCreate);
  return std::shared_ptr<TLSClient>(new TLSClient(std::move(st)));
}

// One handshake, one request and one response over a stream that stays the caller's and is not
// closed here. The SSL, BIO and StreamIO belong to this call; only the State is shared.
base::Result<KEResult> TLSClient::Exchange(Stream& stream, const KEParams& params) const {
  // Errors left on this thread by earlier OpenSSL calls would be reported as this exchange's, and
  // would hide the empty queue that marks a closed connection below.
  ERR_clear_error();
  std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(st_->ctx.get()));
  if (!ssl) return base::Errorf("tls: %s", lastSSLError().c_str());
  StreamIO io{&stream, {}};
  BIO* bio = BIO_new(st_->method.get());
  if (!bio) return base::Errorf("tls: %s", lastSSLError().c_str());
  BIO_set_data(bio, &io);
  // From here ssl owns the BIO. As ssl is declared before io, it is freed after io is gone, so
  // freeing must not reach bioRead or bioWrite.
  SSL_set_bio(ssl.get(), bio, bio);

  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl.get());
  // A literal address is checked as one and sent as no server name.
  if (X509_VERIFY_PARAM_set1_ip_asc(vp, params.host.c_str()) != 1) {
    if (SSL_set_tlsext_host_name(ssl.get(), params.host.c_str()) != 1 ||
        X509_VERIFY_PARAM_set1_host(vp, params.host.c_str(), params.host.size()) != 1) {
      return base::Errorf("tls: bad server name");
    }
  }
  // "*.example.com" still matches a host, "ti*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A time set for the check would be used even with the check switched off.
  if (params.checkTime) {
    X509_VERIFY_PARAM_set_time(vp, static_cast<time_t>(params.now.UnixNanos() / base::Second));
  } else {
    X509_VERIFY_PARAM_set_flags(vp, X509_V_FLAG_NO_CHECK_TIME);
  }
  // Unlike its neighbours, this call returns 0 on success.
  if (SSL_set_alpn_protos(ssl.get(), kALPN, sizeof kALPN) != 0) return base::Errorf("tls: alpn");
  // OpenSSL keeps only the pointer, so vc must outlive the handshake.
  VerifyContext vc{&params, &st_->trust, st_->haveFiles, {}};
  SSL_set_app_data(ssl.get(), &vc);

  // The most specific cause is tried first: the verifier's own text, OpenSSL's verify result, the
  // server's ALPN alert, the stream's failure, and last the error queue.
  if (SSL_connect(ssl.get()) != 1) {
    if (!vc.error.empty()) return base::Errorf("certificate verify failed: %s", vc.error.c_str());
    const long vr = SSL_get_verify_result(ssl.get());
    if (vr != X509_V_OK) {
      return base::Errorf("certificate verify failed: %s", X509_verify_cert_error_string(vr));
    }
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
      return base::Errorf("no ntske/1 ALPN");
    }
    if (!io.error.empty()) return base::Errorf("tls: %s", io.error.c_str());
    return base::Errorf("tls: %s", lastSSLError().c_str());
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLen);
  // A server that ignores ALPN leaves alpn null and the length 0; testing the length first keeps
  // memcmp off the null pointer.
  if (alpnLen != sizeof kALPN - 1 || std::memcmp(alpn, kALPN + 1, alpnLen) != 0) {
    return base::Errorf("no ntske/1 ALPN");
  }

  const Bytes request = ClientRequest();
  std::size_t sent = 0;
  while (sent < request.size()) {
    const int n = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
    if (n <= 0) {
      // The stream's own failure names what it was doing.
      if (!io.error.empty()) return base::Errorf("tls: %s", io.error.c_str());
      return base::Errorf("tls: write: %s", lastSSLError().c_str());
    }
    sent += static_cast<std::size_t>(n);
  }
  MessageReader reader;
  std::array<std::uint8_t, kReadChunk> buf{};
  while (!reader.Done()) {
    const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) {
      // The first case is a proper TLS close, the second a stream that ended without one and left
      // no error anywhere. Either way the message is incomplete, as the loop runs only until the
      // reader is done.
      if (SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN || (io.error.empty() && ERR_peek_last_error() == 0)) {
        return base::Errorf("connection closed before the end of the message");
      }
      if (!io.error.empty()) return base::Errorf("tls: %s", io.error.c_str());
      return base::Errorf("tls: read: %s", lastSSLError().c_str());
    }
    if (auto st = reader.Feed(ByteView(buf.data(), static_cast<std::size_t>(n))); !st) {
      return st.error();
    }
  }
  auto resp = ParseServerResponse(reader.Records());
  if (!resp) return resp.error();

  KEResult out;
  // The flag gives each direction its own context and thus its own key. The server derives the
  // same pair from the same session, so swapping them would break authentication both ways.
  const auto c2s = ExporterContext(resp->aead, false);
  const auto s2c = ExporterContext(resp->aead, true);
  if (SSL_export_keying_material(ssl.get(), out.c2s.data(), out.c2s.size(), kExporterLabel,
                                 std::strlen(kExporterLabel), c2s.data(), c2s.size(), 1) != 1 ||
      SSL_export_keying_material(ssl.get(), out.s2c.data(), out.s2c.size(), kExporterLabel,
                                 std::strlen(kExporterLabel), s2c.data(), s2c.size(), 1) != 1) {
    return base::Errorf("tls: key export failed");
  }
  out.cookies = std::move(resp->cookies);
  out.server = std::move(resp->server);
  if (resp->port) out.port = *resp->port;
  // A polite close; its failure changes nothing.
  SSL_shutdown(ssl.get());
  return out;
}

// Takes one PEM file or the files directly inside a folder, without descending. Files that cannot
// be opened or hold no certificate are passed over, so a folder with a two-certificate bundle and
// a text file loads 2; only a total of 0 is an error.
base::Status loadTrustedCerts(X509_STORE* store, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(p, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    if (ec) return base::Errorf("ntstrustedcerts %s: %s", path.c_str(), ec.message().c_str());
  } else if (std::filesystem::is_regular_file(p, ec)) {
    files.push_back(p);
  } else {
    return base::Errorf("ntstrustedcerts %s: not a file or folder", path.c_str());
  }
  int loaded = 0;
  for (const auto& f : files) {
    const std::u8string name = f.u8string();
    BIO* in = BIO_new_file(std::string(name.begin(), name.end()).c_str(), "r");
    if (!in) continue;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      // The store takes a reference of its own, so ours is released whether or not the certificate
      // was added.
      if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
      X509_free(cert);
    }
    BIO_free(in);
  }
  ERR_clear_error();  // the end of each file reads as an error
  if (loaded == 0) return base::Errorf("ntstrustedcerts %s: no certificates", path.c_str());
  return base::Ok();
}

}  // namespace horolin::nts
