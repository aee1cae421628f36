// The platform half of the key exchange's certificate checks (trust_posix.cpp,
// trust_windows.cpp); internal to the package.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "internal/base/error.h"
#include "internal/nts/keclient.h"

namespace horolin::nts {

// What one handshake's checks know; the SSL's app data points here.
struct VerifyContext {
  const KEParams* params = nullptr;
  const TrustConfig* trust = nullptr;
  bool haveFiles = false;  // ntstrustedcerts gave certificates
  std::string error;       // why the platform's check refused the chain
};

// Loads the certificates of a PEM file, or of every file in a folder, into
// store. Fails when the path cannot be read or gives no certificate.
base::Status loadTrustedCerts(X509_STORE* store, const std::string& path);

// Sets up what ctx trusts; haveFiles tells whether ntstrustedcerts gave any.
base::Status setupTrust(SSL_CTX* ctx, const TrustConfig& trust, bool& haveFiles);

}  // namespace horolin::nts
