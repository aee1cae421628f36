// On Windows the system's certificate store judges the chain; OpenSSL only
// checks it against the ntstrustedcerts files, which are the only
// certificates its store ever holds (no default verify path is loaded).
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/nts/trust.h"

namespace horolin::nts {

namespace {

// SECURITY_FLAG_IGNORE_CERT_DATE_INVALID of wininet.h, which has no other use here.
constexpr DWORD kIgnoreCertDateInvalid = 0x00002000;

// The certificate's DER bytes, the form in which certificates pass from OpenSSL to the Windows
// calls. The first i2d_X509 call only measures, the second writes; an empty result means it could
// not be encoded.
std::vector<unsigned char> der(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> out(static_cast<std::size_t>(len));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

FILETIME fileTime(base::Instant t) {
  // 100 ns units since 1601-01-01.
  const std::int64_t ticks = t.UnixNanos() / 100 + 116444736000000000LL;
  FILETIME ft;
  // FILETIME holds the 64-bit count as two halves. The Unix epoch, 116444736000000000 ticks,
  // splits into high 0x019DB1DE and low 0xD53E8000.
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

// status is a set of bits and the first match in this order names the error: a chain both expired
// and from an untrusted root is reported as expired. Bits not listed here show up in the
// hexadecimal form.
std::string chainErrorText(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return "untrusted root";
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to build a chain to a trusted root";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "invalid signature";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "not valid for server authentication";
  return base::Sprintf("chain error 0x%lx", static_cast<unsigned long>(status));
}

// The chain of the peer's certificate built and judged by the system.
bool systemVerify(X509_STORE_CTX* sctx, VerifyContext& vc) {
  X509* leafCert = X509_STORE_CTX_get0_cert(sctx);
  const std::vector<unsigned char> leafDer = der(leafCert);
  if (leafDer.empty()) {
    vc.error = "unreadable certificate";
    return false;
  }
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                     leafDer.data(), static_cast<DWORD>(leafDer.size()));
  if (!leaf) {
    vc.error = "unreadable certificate";
    return false;
  }
  // A temporary store in memory for the certificates the peer sent, so that the system can find
  // the intermediates between the leaf and a root. If it cannot be opened, the chain is built
  // without them.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      const std::vector<unsigned char> d = der(sk_X509_value(sent, i));
      if (!d.empty() && extra) {
        CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, d.data(),
                                         static_cast<DWORD>(d.size()), CERT_STORE_ADD_ALWAYS,
                                         nullptr);
      }
    }
  }
  const KEParams& p = *vc.params;
  // A writable array because the usage list takes non-const strings. The chain is asked to be
  // valid for server authentication.
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // The chain is judged at the time the caller supplies in p.now; a null time would mean the
  // system clock's current time.
  FILETIME at = fileTime(p.now);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = false;
  if (!CertGetCertificateChain(nullptr, leaf, &at, extra, &para, 0, nullptr, &chain) || !chain) {
    vc.error = "cannot build the chain: " + base::SystemErrorText(static_cast<int>(GetLastError()));
  } else {
    DWORD status = chain->TrustStatus.dwErrorStatus;
    // Clearing the time bits lets a chain whose only trouble is its dates reach 0. One that is
    // expired and also has an untrusted root keeps the root bit and is refused. The two policy
    // flags below depend on checkTime too and must agree with this.
    if (!p.checkTime) status &= ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID);
    // The policy call alone has been seen to pass an untrusted root (Wine),
    // so the chain's own status must be clean as well.
    if (status != 0) {
      vc.error = chainErrorText(status);
    } else {
      const std::u16string host16 = base::Utf8ToUtf16(p.host);
      // Copies unit by unit, which keeps the text intact because wchar_t is 16 bits on Windows.
      // The policy parameters point into host, so it must outlive the policy call.
      std::wstring host(host16.begin(), host16.end());
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = p.checkTime ? 0 : kIgnoreCertDateInvalid;
      ssl.pwszServerName = host.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.dwFlags = p.checkTime ? 0 : CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS result{};
      result.cbSize = sizeof result;
      // The return value only says whether the check could be made; the verdict, host name
      // included, is in result.dwError.
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
        vc.error = "chain policy: " + base::SystemErrorText(static_cast<int>(GetLastError()));
      } else if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        vc.error = "hostname mismatch";
      } else if (result.dwError != 0) {
        vc.error = base::Sprintf("chain policy error 0x%lx", static_cast<unsigned long>(result.dwError));
      } else {
        // The only place that accepts: every other path leaves ok false and gives vc.error a
        // reason.
        ok = true;
      }
    }
    // Reached on acceptance and refusal alike, so the chain is freed once; the store and the leaf
    // context follow below.
    CertFreeCertificateChain(chain);
  }
  if (extra) CertCloseStore(extra, 0);
  CertFreeCertificateContext(leaf);
  return ok;
}

// Takes the place of OpenSSL's own chain verification for the handshake: 1 accepts the peer and 0
// refuses it.
int verifyChain(X509_STORE_CTX* sctx, void* /*arg*/) {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* vc = ssl ? static_cast<VerifyContext*>(SSL_get_app_data(ssl)) : nullptr;
  // Without a context there is nothing to check against, so the peer is refused.
  if (!vc) return 0;
  // The ntstrustedcerts files first, through OpenSSL with the SSL's
  // parameters (name, time); then the system's store.
  if (vc->haveFiles) {
    if (X509_verify_cert(sctx) == 1) return 1;
    const int err = X509_STORE_CTX_get_error(sctx);
    vc->error = X509_verify_cert_error_string(err);
    // Only a chain the files cannot anchor goes on to the system's store;
    // one they anchor but refuse (name, dates) stays refused, for that reason.
    const bool unanchored = err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                            err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                            err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                            err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                            err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
    // With noSystemCert the files have the last word. Otherwise an unknown issuer goes on to the
    // system's store, while an expired certificate under a root from the files stops here.
    if (vc->trust->noSystemCert || !unanchored) return 0;
  } else if (vc->trust->noSystemCert) {
    vc->error = "no trusted certificates";
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Drops the reason left by the files' check, so that any error reported afterwards is the
  // system's.
  vc->error.clear();
  if (systemVerify(sctx, *vc)) {
    // The files' check may have left its error in sctx; without this reset OpenSSL would still
    // report a failed verification for an accepted chain.
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

base::Status setupTrust(SSL_CTX* ctx, const TrustConfig& trust, bool& haveFiles) {
  haveFiles = false;
  if (!trust.trustedCerts.empty()) {
    if (auto st = loadTrustedCerts(SSL_CTX_get_cert_store(ctx), trust.trustedCerts); !st) return st;
    haveFiles = true;
  }
  // Applies to the connections made from ctx. Each needs its VerifyContext set as app data before
  // the handshake, or verifyChain refuses the peer.
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr);
  return base::Ok();
}

}  // namespace horolin::nts
