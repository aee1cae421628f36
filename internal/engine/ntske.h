// The engine's side of NTS: the key-exchange seam (the system's is TLS over
// TCP; tests give their own) and the session each nts source keeps: its two
// keys, its cookies and the NTP endpoint the key exchange named.
//
// A session belongs to its peer's worker, the only task that polls the peer,
// and needs no lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/engine/net.h"
#include "internal/nts/keclient.h"

namespace horolin::engine {

class KeyExchanger {
 public:
  virtual ~KeyExchanger() = default;
  // One NTS-KE with the server at ep (its TCP port), the certificate
  // checked against params.host. Gives up when cancel fires.
  virtual base::Result<nts::KEResult> Exchange(const base::Cancellation& cancel,
                                               const UDPEndpoint& ep, const nts::KEParams& params) = 0;
};

// TLS over the system's TCP, bounded by a deadline on clock, trusting what
// trust says. The trusted certificates are read at the first exchange; a
// failure to read them fails every exchange.
std::shared_ptr<KeyExchanger> SystemKeyExchanger(std::shared_ptr<base::Clock> clock,
                                                 nts::TrustConfig trust);

struct NTSSession {
  bool keyed = false;
  nts::SIVKey c2s{};
  nts::SIVKey s2c{};
  std::deque<nts::Bytes> cookies;
  UDPEndpoint ntp;         // where the requests go
  std::string server;      // the NTP server as the key exchange named it, host:port; empty: none
  bool dumpRead = false;   // the kept session (ntsdumpdir) has been looked for
  base::Instant lastKE;    // zero: none yet
  bool nak = false;        // the server could not read a cookie
  // Authenticated requests in a row that got no authenticated answer.
  std::int64_t unanswered = 0;
  // Warned that new keys named the server that stopped answering, since it
  // last answered.
  bool silenceWarned = false;
  base::Instant nextTry;   // no key exchange before this after a failure
  base::Duration backoff = 0;
  std::string lastFailure;  // logged as a warning once, then at DEBUG
};

}  // namespace horolin::engine
