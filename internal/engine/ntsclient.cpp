// The key exchange of nts sources: when it is due, how it is retried, and
// what it leaves in the session and the peer. An nts source is never polled
// without NTS: while it has no keys and cookies no request is sent at all.
#include <algorithm>
#include <mutex>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"
#include "internal/nts/records.h"

namespace horolin::engine {

namespace {

// Connect, handshake and both messages, together.
constexpr base::Duration kKEDeadline = 10 * base::Second;
// The first retry after a failed key exchange; each further failure doubles
// it, up to the poll interval.
constexpr base::Duration kFirstBackoff = 2 * base::Second;

class SystemKE final : public KeyExchanger {
 public:
  SystemKE(std::shared_ptr<base::Clock> clock, nts::TrustConfig trust)
      : clock_(std::move(clock)), trust_(std::move(trust)) {}

  base::Result<nts::KEResult> Exchange(const base::Cancellation& cancel, const UDPEndpoint& ep,
                                       const nts::KEParams& params) override {
    auto client = tlsClient();
    if (!client) return client.error();
    const base::Instant deadline = clock_->Now() + kKEDeadline;
    auto stream = nts::DialTCP(ep.ip.bytes, ep.port, deadline, clock_, cancel);
    if (!stream) return base::Wrap(stream.error(), "tcp ");
    return (*client)->Exchange(**stream, params);
  }

 private:
  // Read once; the trusted certificates never change while the engine runs.
  base::Result<std::shared_ptr<nts::TLSClient>> tlsClient() {
    std::lock_guard lock(mu_);
    if (!made_) {
      made_ = true;
      auto c = nts::TLSClient::New(trust_);
      if (c) {
        client_ = *c;
      } else {
        error_ = c.error().Message();
      }
    }
    if (!client_) return base::Error(error_);
    return client_;
  }

  const std::shared_ptr<base::Clock> clock_;
  const nts::TrustConfig trust_;
  std::mutex mu_;
  bool made_ = false;
  std::shared_ptr<nts::TLSClient> client_;
  std::string error_;
};

}  // namespace

std::shared_ptr<KeyExchanger> SystemKeyExchanger(std::shared_ptr<base::Clock> clock,
                                                 nts::TrustConfig trust) {
  return std::make_shared<SystemKE>(std::move(clock), std::move(trust));
}

std::shared_ptr<NTSSession> Engine::ntsSession(const ntp::Peer& peer) {
  std::lock_guard lock(ntsMu_);
  auto& s = ntsSessions_[&peer];
  if (!s) s = std::make_shared<NTSSession>();
  return s;
}

void Engine::dropNTSSession(const ntp::Peer& peer) {
  std::lock_guard lock(ntsMu_);
  ntsSessions_.erase(&peer);
}

bool Engine::ntsReady(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer,
                      NTSSession& s) {
  const base::Instant now = time_->Now();
  const bool refresh =
      s.keyed && !s.lastKE.IsZero() && now - s.lastKE >= cfg_->NTSRefresh * base::Second;
  // Keys and a cookie that a server can still read.
  const bool usable = s.keyed && !s.cookies.empty() && !s.nak;
  if (usable && !refresh) return true;

  const std::string& name = peer->Name;
  std::int64_t poll;
  {
    ntp::PeerLock lock(*peer);
    poll = peer->Poll;
  }
  if (!s.nextTry.IsZero() && now.Before(s.nextTry)) {
    if (usable) return true;  // the refresh waits; the old keys still serve
    peer->MarkSent(now);
    ntp::PeerLock lock(*peer);
    peer->NextPoll = s.nextTry;
    return false;
  }

  const std::uint16_t kePort =
      static_cast<std::uint16_t>(peer->NTSPort > 0 ? peer->NTSPort : nts::kDefaultKEPort);
  const std::string keTarget = JoinHostPort(name, std::to_string(kePort));
  // Where the key exchange goes: the address this peer polls (the server's
  // resolved address, or a pool member's), the name written in the
  // configuration for the certificate.
  base::Result<nts::KEResult> got = base::Errorf("no attempt");
  auto ep = ResolveUDP(*resolver_, JoinHostPort(peer->Address, std::to_string(kePort)));
  if (!ep) {
    got = ep.error();
  } else {
    bool checkTime = true;
    {
      std::lock_guard lock(mu_);
      checkTime = updates_ >= cfg_->NoCertTimeCheck;
    }
    got = ke_->Exchange(cancel, *ep, nts::KEParams{name, now, checkTime});
  }
  UDPEndpoint ntpEP;
  if (got) {
    // The NTP server it names, or this address; port 123 unless it names one.
    const std::string host = got->server.empty() ? peer->Address : got->server;
    auto r = ResolveUDP(*resolver_, JoinHostPort(host, std::to_string(got->port)));
    if (r) {
      ntpEP = *r;
    } else {
      got = base::Wrap(r.error(), "ntp server: ");
    }
  }
  const base::Instant done = time_->Now();
  if (!got) {
    const std::string why = got.error().Message();
    if (why != s.lastFailure) {
      log_->Warnf("[%s] NTS-KE with %s failed: %s", name.c_str(), keTarget.c_str(), why.c_str());
    } else {
      log_->Debugf("[%s] NTS-KE with %s failed: %s", name.c_str(), keTarget.c_str(), why.c_str());
    }
    s.lastFailure = why;
    const base::Duration pollInterval = base::Second << std::clamp<std::int64_t>(poll, 0, 24);
    s.backoff = std::min(s.backoff == 0 ? kFirstBackoff : s.backoff * 2, pollInterval);
    s.nextTry = done + s.backoff;
    if (usable) return true;  // a failed refresh: the old keys still serve
    // No request without NTS: this poll is spent, the next try comes after
    // the backoff.
    peer->MarkSent(done);
    ntp::PeerLock lock(*peer);
    peer->NextPoll = s.nextTry;
    return false;
  }
  s.keyed = true;
  s.nak = false;
  s.c2s = got->c2s;
  s.s2c = got->s2c;
  s.cookies.assign(got->cookies.begin(), got->cookies.end());
  s.ntp = ntpEP;
  s.lastKE = done;
  s.backoff = 0;
  s.nextTry = base::Instant();
  s.lastFailure.clear();
  log_->Infof("[%s] NTS-KE with %s: %zu cookies, NTP server %s", name.c_str(), keTarget.c_str(),
              s.cookies.size(), ntpEP.String().c_str());
  ntp::PeerLock lock(*peer);
  peer->NTSCookies = static_cast<std::int64_t>(s.cookies.size());
  peer->NTSLastKE = done.WallOnly();
  return true;
}

}  // namespace horolin::engine
