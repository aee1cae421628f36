// The key exchange of nts sources: when it is due, how it is retried, and
// what it leaves in the session and the peer. An nts source is never polled
// without NTS: while it has no keys and cookies no request is sent at all.
#include <algorithm>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"
#include "internal/nts/dump.h"
#include "internal/nts/records.h"

namespace horolin::engine {

namespace {

// Connect, handshake and both messages, together.
constexpr base::Duration kKEDeadline = 10 * base::Second;
// The first retry after a failed key exchange; each further failure doubles
// it, up to the poll interval.
constexpr base::Duration kFirstBackoff = 2 * base::Second;
// ntsrefresh seconds from which on no refresh is ever due (about 290 years).
constexpr std::int64_t kNeverRefresh = std::int64_t{1} << 33;
// Authenticated requests in a row without an answer after which new keys
// are sought: a server that lost its cookie key drops what it cannot read.
constexpr std::int64_t kUnansweredForNewKeys = 3;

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

namespace {

// A server record's host without the brackets an IPv6 address may come in.
std::string bareHost(const std::string& server) {
  const bool bracketed = server.size() > 2 && server.front() == '[' && server.back() == ']';
  return bracketed ? server.substr(1, server.size() - 2) : server;
}

// The NTP server a key exchange names: a host name, an IPv4 address, or an
// IPv6 address bare or in brackets.
base::Result<UDPEndpoint> namedServer(Resolver& resolver, const base::Cancellation& cancel,
                                      const std::string& server, std::uint16_t port) {
  const std::string host = bareHost(server);
  const bool bracketed = host.size() != server.size();
  const bool ipv6 = host.find(':') != std::string::npos;
  if (host.find_first_of("[]") != std::string::npos || ((bracketed || ipv6) && !(ipv6 && ParseIP(host)))) {
    return base::Errorf("%s is no host name or address", server.c_str());
  }
  return ResolveUDP(resolver, JoinHostPort(host, std::to_string(port)), cancel);
}

std::string keTargetOf(const ntp::Peer& peer) {
  const auto port = peer.NTSPort > 0 ? peer.NTSPort : nts::kDefaultKEPort;
  return JoinHostPort(peer.Name, std::to_string(port));
}

// Whether ip is an address the key exchange of this peer could have named:
// the configured server's own, or one that the NTP server it named (kept
// as host:port) stands for now.
bool namedByKE(const base::Cancellation& cancel, Resolver& resolver, const ntp::Peer& peer,
               const std::string& server, const UDPEndpoint& ntp) {
  if (auto own = ParseIP(peer.Address); own && *own == ntp.ip) return true;
  if (server.empty()) return false;
  auto hp = SplitHostPort(server);
  if (!hp || hp->port != std::to_string(ntp.port)) return false;
  if (auto ip = ParseIP(hp->host)) return *ip == ntp.ip;
  auto ips = resolver.LookupIP(cancel, hp->host);
  return ips && std::find(ips->begin(), ips->end(), ntp.ip) != ips->end();
}

}  // namespace

bool Engine::dumpDirUsable() {
  std::lock_guard lock(ntsMu_);
  if (!dumpDirUsable_) {
    const base::Status st = nts::MakePrivateDir(cfg_->NTSDumpDir);
    if (!st) {
      log_->Warnf("%s; NTS keys are neither read from it nor kept in it", st.error().c_str());
    }
    dumpDirUsable_ = st.ok();
  }
  return *dumpDirUsable_;
}

void Engine::restoreNTSSession(const base::Cancellation& cancel, ntp::Peer& peer, NTSSession& s) {
  s.dumpRead = true;
  if (cfg_->NTSDumpDir.empty() || !dumpDirUsable()) return;
  const std::string path = base::JoinPath(cfg_->NTSDumpDir, nts::DumpFileName(peer.Name, peer.Address));
  auto text = nts::ReadPrivateFile(path, nts::kMaxDumpSize);
  if (!text) {
    if (!text.error().Is(base::ErrorKind::NotExist)) {
      log_->Warnf("[%s] nts dump not used: %s", peer.Name.c_str(), text.error().c_str());
    }
    return;
  }
  auto d = nts::DecodeDump(*text);
  std::optional<UDPEndpoint> ntp;
  if (d) {
    auto hp = SplitHostPort(d->ntp);
    auto ip = hp ? ParseIP(hp->host) : std::nullopt;
    const long port = hp ? std::strtol(hp->port.c_str(), nullptr, 10) : 0;
    if (ip && port > 0 && port <= 65535) ntp = UDPEndpoint{*ip, static_cast<std::uint16_t>(port)};
  }
  if (!d || !ntp || d->name != peer.Name || d->ke != keTargetOf(peer) || d->cookies.empty()) {
    log_->Debugf("[%s] nts dump %s not used: %s", peer.Name.c_str(), path.c_str(),
                 d ? "another source's, or no cookies" : d.error().c_str());
    return;
  }
  if (!namedByKE(cancel, *resolver_, peer, d->server, *ntp)) {
    log_->Warnf("[%s] nts dump %s not used: NTP server %s is neither %s nor one its key exchange named",
                peer.Name.c_str(), path.c_str(), ntp->String().c_str(), peer.Address.c_str());
    return;
  }
  s.keyed = true;
  s.c2s = d->c2s;
  s.s2c = d->s2c;
  for (auto& c : d->cookies) {
    if (s.cookies.size() < nts::kMaxCookies) s.cookies.push_back(std::move(c));
  }
  s.ntp = *ntp;
  s.server = d->server;
  s.lastKE = base::Instant::FromUnixNanos(d->keUnixNanos);
  log_->Infof("[%s] NTS keys and %zu cookies from %s, NTP server %s", peer.Name.c_str(), s.cookies.size(),
              path.c_str(), ntp->String().c_str());
  ntp::PeerLock lock(peer);
  peer.NTSCookies = static_cast<std::int64_t>(s.cookies.size());
  peer.NTSLastKE = s.lastKE;
}

std::shared_ptr<NTSSession> Engine::ntsSession(ntp::Peer& peer) {
  std::lock_guard lock(ntsMu_);
  auto& s = ntsSessions_[&peer];
  if (!s) s = std::make_shared<NTSSession>();
  return s;
}

void Engine::saveNTSSession(const ntp::Peer& peer, const NTSSession& s) {
  if (cfg_->NTSDumpDir.empty() || !s.keyed || !dumpDirUsable()) return;
  // No file is written after "engine stopped".
  std::lock_guard tick(tickMu_);
  if (stopped_) return;
  nts::Dump d;
  d.name = peer.Name;
  d.ke = keTargetOf(peer);
  d.ntp = s.ntp.String();
  d.server = s.server;
  d.keUnixNanos = s.lastKE.UnixNanos();
  d.c2s = s.c2s;
  d.s2c = s.s2c;
  d.cookies.assign(s.cookies.begin(), s.cookies.end());
  const std::string path = base::JoinPath(cfg_->NTSDumpDir, nts::DumpFileName(peer.Name, peer.Address));
  if (auto st = nts::WritePrivateFile(path, nts::EncodeDump(d)); !st) {
    log_->Debugf("[%s] nts dump %s: %s", peer.Name.c_str(), path.c_str(), st.error().c_str());
  }
}

void Engine::dropNTSSession(const ntp::Peer& peer) {
  std::lock_guard lock(ntsMu_);
  ntsSessions_.erase(&peer);
}

bool Engine::ntsReady(const base::Cancellation& cancel, const std::shared_ptr<ntp::Peer>& peer,
                      NTSSession& s) {
  // A stopped engine reads no dump and says nothing of one.
  if (!s.dumpRead && !cancel.Cancelled()) restoreNTSSession(cancel, *peer, s);
  const base::Instant now = time_->Now();
  // Any refresh interval beyond a Duration's range is one that never comes.
  const bool refresh = s.keyed && !s.lastKE.IsZero() &&
                       cfg_->NTSRefresh < kNeverRefresh &&
                       now - s.lastKE >= cfg_->NTSRefresh * base::Second;
  // Keys and a cookie that a server can still read.
  const bool usable = s.keyed && !s.cookies.empty() && !s.nak;
  // The server no longer answers what these keys send.
  const bool unanswered = s.keyed && s.unanswered >= kUnansweredForNewKeys;
  if (usable && !refresh && !unanswered) return true;
  if (cancel.Cancelled()) return false;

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
    auto r = got->server.empty() ? ResolveUDP(*resolver_, JoinHostPort(peer->Address, std::to_string(got->port)))
                                 : namedServer(*resolver_, cancel, got->server, got->port);
    if (r) {
      ntpEP = *r;
    } else {
      got = base::Wrap(r.error(), "ntp server: ");
    }
  }
  const base::Instant done = time_->Now();
  if (cancel.Cancelled()) {
    // The engine has stopped: whatever the exchange brought is not kept.
    log_->Debugf("[%s] NTS-KE with %s ended by the stop: %s", name.c_str(), keTarget.c_str(),
                 got ? "not used" : got.error().c_str());
    return false;
  }
  const base::Duration pollInterval = base::Second << std::clamp<std::int64_t>(poll, 0, 24);
  auto backOff = [&] {
    s.backoff = std::min(s.backoff == 0 ? kFirstBackoff : s.backoff * 2, pollInterval);
    s.nextTry = done + s.backoff;
  };
  if (!got) {
    const std::string why = got.error().Message();
    const std::string line =
        base::Sprintf("[%s] NTS-KE with %s failed: %s", name.c_str(), keTarget.c_str(), why.c_str());
    // Said once as a warning, while it stays the same at DEBUG.
    if (why != s.lastFailure) {
      workerLine(true, line);
    } else {
      log_->Debugf("%s", line.c_str());
    }
    s.lastFailure = why;
    backOff();
    // A failed refresh, or new keys sought for a server that stopped
    // answering: the old keys and cookies still serve.
    if (usable) return true;
    // No request without NTS: this poll is spent, the next try comes after
    // the backoff.
    peer->MarkSent(done);
    ntp::PeerLock lock(*peer);
    peer->NextPoll = s.nextTry;
    return false;
  }
  // New keys that send to the server that left the old ones unanswered
  // are used (it may have lost only its cookie key), but the exchange counts
  // as failed: the next one waits for the backoff.
  const bool sameServer = unanswered && ntpEP.ip == s.ntp.ip && ntpEP.port == s.ntp.port;
  const std::int64_t missed = s.unanswered;
  s.keyed = true;
  s.nak = false;
  s.unanswered = 0;
  s.c2s = got->c2s;
  s.s2c = got->s2c;
  s.cookies.assign(got->cookies.begin(), got->cookies.end());
  s.ntp = ntpEP;
  s.server = got->server.empty() ? "" : JoinHostPort(bareHost(got->server), std::to_string(got->port));
  s.lastKE = done;
  if (sameServer) {
    const std::string line = base::Sprintf(
        "[%s] NTS-KE with %s: %zu cookies, NTP server %s again, which left the last %lld requests unanswered",
        name.c_str(), keTarget.c_str(), s.cookies.size(), ntpEP.String().c_str(), static_cast<long long>(missed));
    if (s.silenceWarned) {
      log_->Debugf("%s", line.c_str());
    } else {
      workerLine(true, line);
    }
    s.silenceWarned = true;
    backOff();
  } else {
    s.backoff = 0;
    s.nextTry = base::Instant();
    s.lastFailure.clear();
    workerLine(false, base::Sprintf("[%s] NTS-KE with %s: %zu cookies, NTP server %s", name.c_str(),
                                    keTarget.c_str(), s.cookies.size(), ntpEP.String().c_str()));
  }
  saveNTSSession(*peer, s);
  ntp::PeerLock lock(*peer);
  peer->NTSCookies = static_cast<std::int64_t>(s.cookies.size());
  peer->NTSLastKE = done.WallOnly();
  return true;
}

}  // namespace horolin::engine
