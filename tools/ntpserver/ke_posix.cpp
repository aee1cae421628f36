// The key exchange's listener on POSIX sockets: TLS 1.3 only, the test
// certificate, ALPN "ntske/1" (unless the fault says otherwise), one
// connection at a time, each bounded by socket timeouts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/nts/records.h"
#include "tools/ntpserver/nts.h"

namespace horolin::tools {

namespace {

// Applies to each blocking socket read or write.
constexpr int kIOTimeoutSec = 5;
// ALPN wire format: a length byte, 7, then the seven characters. There is no terminating NUL, so
// sizeof is exactly the 8 bytes OpenSSL expects.
constexpr unsigned char kALPN[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};

// The free function is a template argument, so the deleter has no state and the pointer types need
// no deleter passed when they are built.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". Entries
// left behind would turn up in the message of a later failure. A timeout or a closed connection
// can leave the queue empty, which gives "unknown error".
std::string sslErrors() {
  std::string s;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "unknown error" : s;
}

// Chooses ntske/1 when offered; a connection whose fault is noalpn (its
// app data set) chooses nothing and the handshake goes on without ALPN.
int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  if (SSL_get_app_data(ssl) != nullptr) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  // Without a common protocol OpenSSL may still set chosen to a fallback, so the return code
  // decides and not the pointer. The fatal alert then ends the handshake.
  if (SSL_select_next_proto(&chosen, outlen, kALPN, sizeof kALPN, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

class PosixListener final : public NTSServer::Listener {
 public:
  // The options are copied but the server is kept by reference, so it must outlive this object.
  // The thread is already running loop() when the constructor returns.
  PosixListener(int fd, CtxPtr ctx, const NTSOptions& o, const NTSServer& server,
                std::function<void(const std::string&)> log)
      : fd_(fd), ctx_(std::move(ctx)), opts_(o), server_(server), log_(std::move(log)),
        thread_([this] { loop(); }) {}
  ~PosixListener() override {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // socket closed, so the thread cannot poll a closed or reused descriptor. The wait lasts up to
    // one poll interval, plus any connection still being served.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void loop() {
    std::uint64_t n = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms limit lets the loop look at stop_ again when no client comes. A timeout and a
      // failed poll both go back to that check.
      if (::poll(&p, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
      if (c < 0) continue;
      char ip[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      // Faults are handed out in turn to accepted connections: with two entries, the first three
      // get entries 0, 1 and 0. The list must not be empty, or the modulo divides by zero.
      const std::string& fault = opts_.keFaults[n % opts_.keFaults.size()];
      ++n;
      // serve() frees its SSL object before it returns but leaves the descriptor open, so closing
      // it is up to this loop on every outcome.
      const std::string result = serve(c, fault);
      ::close(c);
      log_(base::Sprintf("ke %llu from %s:%u: %s: %s", static_cast<unsigned long long>(n), ip,
                         ntohs(from.sin_port), fault.c_str(), result.c_str()));
    }
  }

  // One key exchange; what happened, for the log.
  std::string serve(int c, const std::string& fault) {
    timeval tv{kIOTimeoutSec, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), c) != 1) return "tls: " + sslErrors();
    // Must be set before SSL_accept, because selectALPN reads it during the handshake.
    if (fault == "noalpn") SSL_set_app_data(ssl.get(), this);  // any pointer: a flag
    if (SSL_accept(ssl.get()) != 1) return "tls handshake: " + sslErrors();

    nts::MessageReader reader;
    // A TLS read may end anywhere within a record of the message, so the pieces are fed in until
    // the reader reports the end.
    while (!reader.Done()) {
      std::uint8_t buf[2048];
      const int got = SSL_read(ssl.get(), buf, sizeof buf);
      if (got <= 0) return "request not read: " + sslErrors();
      if (auto st = reader.Feed(nts::ByteView(buf, static_cast<std::size_t>(got))); !st) {
        return "bad request: " + st.error().Message();
      }
    }
    auto req = nts::ParseClientRequest(reader.Records());
    // Stays false when parsing failed too, so such a client gets an error record instead of a
    // silent close. Otherwise both NTPv4 and the one supported AEAD must be among the offers.
    bool wanted = false;
    if (req) {
      bool ntp = false, siv = false;
      for (auto p : req->protocols) ntp = ntp || p == nts::kProtocolNTPv4;
      for (auto a : req->aeads) siv = siv || a == nts::kAEADAESSIVCMAC256;
      wanted = ntp && siv;
    }

    nts::Bytes answer;
    std::string result;
    if (!wanted || fault == "error") {
      // Code 1 is a bad request and code 2 an internal server error: a request that cannot be met
      // gets 1, and the "error" fault on a good request gets 2.
      nts::AppendRecord(answer, nts::WordsRecord(nts::kRecError, true, {std::uint16_t(wanted ? 2 : 1)}));
      nts::AppendRecord(answer, nts::Record{true, nts::kRecEndOfMessage, {}});
      result = wanted ? "error record" : "request refused";
    } else {
      nts::KEResponse r;
      r.aead = nts::kAEADAESSIVCMAC256;
      r.server = opts_.ntpServer;
      r.port = opts_.ntpPort;
      nts::SIVKey c2s{}, s2c{};
      // Both keys come from the TLS session through the exporter, and only the direction in the
      // context tells them apart. The client derives the same pair, so the keys are not sent as
      // records.
      for (auto [key, s2cDir] : {std::pair{&c2s, false}, std::pair{&s2c, true}}) {
        const auto context = nts::ExporterContext(nts::kAEADAESSIVCMAC256, s2cDir);
        if (SSL_export_keying_material(ssl.get(), key->data(), key->size(), nts::kExporterLabel,
                                       std::strlen(nts::kExporterLabel), context.data(),
                                       context.size(), 1) != 1) {
          return "exporter: " + sslErrors();
        }
      }
      for (std::size_t i = 0; i < nts::kMaxCookies; ++i) {
        auto cookie = server_.MakeCookie(c2s, s2c);
        if (!cookie) return "cookie: " + cookie.error().Message();
        r.cookies.push_back(std::move(*cookie));
      }
      answer = nts::ServerResponse(r);
      if (fault == "noaead") {
        // The same answer without its AEAD record (the second one).
        nts::MessageReader all;
        (void)all.Feed(answer);
        answer.clear();
        for (const nts::Record& rec : all.Records()) {
          if (rec.type != nts::kRecAEADAlgorithm) nts::AppendRecord(answer, rec);
        }
      }
      result = base::Sprintf("%zu cookies", r.cookies.size());
    }
    // With partial writes not enabled, SSL_write reports the full length or a failure, so no loop
    // is needed.
    if (SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) != static_cast<int>(answer.size())) {
      return "answer not written: " + sslErrors();
    }
    // Sends the close notice without waiting for the client's own.
    SSL_shutdown(ssl.get());
    return result;
  }

  const int fd_;
  CtxPtr ctx_;
  const NTSOptions opts_;
  const NTSServer& server_;
  std::function<void(const std::string&)> log_;
  // Atomic because the destructor sets it while the loop's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once everything else is set
};

}  // namespace

// The TLS context and the address are checked before the socket is opened, so those early returns
// have no descriptor to close. Once built, the listener owns both.
base::Result<std::unique_ptr<NTSServer::Listener>> StartListener(
    const NTSOptions& o, const NTSServer& server, std::function<void(const std::string&)> log) {
  // A client that hangs up while the answer or the close is written must
  // not end the server with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return base::Errorf("tls: %s", sslErrors().c_str());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.certFile.c_str()) != 1) {
    return base::Errorf("certificate %s: %s", o.certFile.c_str(), sslErrors().c_str());
  }
  // Comparing the key with the certificate loaded above reports a mismatched pair at start instead
  // of in the first handshake.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return base::Errorf("key %s: %s", o.keyFile.c_str(), sslErrors().c_str());
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(o.kePort);
  // Accepts only a dotted IPv4 address; a host name is refused here.
  if (::inet_pton(AF_INET, o.keAddr.c_str(), &sin.sin_addr) != 1) {
    return base::Errorf("bad IPv4 address %s", o.keAddr.c_str());
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", base::SystemErrorText(errno).c_str());
  // Allows a restart to bind the port while connections of the previous run linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 8) != 0) {
    // Saved first, because close() may overwrite errno before the message is made.
    const int err = errno;
    ::close(fd);
    return base::Errorf("bind %s:%u: %s", o.keAddr.c_str(), o.kePort, base::SystemErrorText(err).c_str());
  }
  return std::unique_ptr<NTSServer::Listener>(
      std::make_unique<PosixListener>(fd, std::move(ctx), o, server, std::move(log)));
}

}  // namespace horolin::tools
