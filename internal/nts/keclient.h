// The NTS-KE client: TLS 1.3 only, ALPN "ntske/1", SNI and the certificate's
// name checked against the host name written in the configuration; then one
// request (NTPv4, AES-SIV-CMAC-256) and the server's answer, read within the
// message caps; the two keys come from the TLS exporter.
//
// Trust: natively the system's CA bundle, plus the certificates of
// ntstrustedcerts (a PEM file or a folder of them); only those with
// nosystemcert. On Windows the system's certificate store judges the chain
// (CertGetCertificateChain and the SSL chain policy with the server name),
// and the ntstrustedcerts files are checked by OpenSSL against those files
// only; no OpenSSL configuration file and no default verify path is ever
// read there. Certificates are judged at the time the caller gives, which
// comes from the engine's clock, and their dates are skipped when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/nts/siv.h"
#include "internal/nts/stream.h"

namespace horolin::nts {

struct TrustConfig {
  std::string trustedCerts;  // empty: none
  bool noSystemCert = false;
};

struct KEParams {
  std::string host;       // SNI and the name the certificate must carry
  base::Instant now;      // the time the certificates are judged at
  bool checkTime = true;  // false: their dates are not checked
};

struct KEResult {
  SIVKey c2s{};
  SIVKey s2c{};
  std::vector<Bytes> cookies;
  std::string server;        // the NTPv4 Server record; empty: the key exchange's host
  std::uint16_t port = 123;  // the NTPv4 Port record, or 123
};

class TLSClient {
 public:
  // Fails when the trusted certificates cannot be read.
  static base::Result<std::shared_ptr<TLSClient>> New(const TrustConfig& trust);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // One key exchange over stream, which the caller has connected and bounds
  // with its deadline. Failures read "certificate verify failed: ...", "no
  // ntske/1 ALPN", "server offered no supported AEAD", "tls: ..." and the
  // like.
  base::Result<KEResult> Exchange(Stream& stream, const KEParams& params) const;

  struct State;

 private:
  explicit TLSClient(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace horolin::nts
