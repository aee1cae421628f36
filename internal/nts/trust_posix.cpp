// Natively OpenSSL judges the chain: against the system's CA bundle unless
// nosystemcert, and the ntstrustedcerts certificates.
#include "internal/nts/trust.h"

namespace horolin::nts {

base::Status setupTrust(SSL_CTX* ctx, const TrustConfig& trust, bool& haveFiles) {
  haveFiles = false;
  if (!trust.noSystemCert && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::Errorf("cannot load the system's certificate authorities");
  }
  if (!trust.trustedCerts.empty()) {
    if (auto st = loadTrustedCerts(SSL_CTX_get_cert_store(ctx), trust.trustedCerts); !st) return st;
    haveFiles = true;
  }
  return base::Ok();
}

}  // namespace horolin::nts
