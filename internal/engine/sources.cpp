// Source resolution: configured servers and pools become peers; pools are
// topped up to their limit on every refresh. Peers are never removed.
#include <algorithm>
#include <set>

#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"

namespace horolin::engine {

namespace {

constexpr std::int64_t kDefaultPoolLimit = 4;

std::int64_t poolLimit(const config::Source& s) {
  return s.MaxSources > 0 ? s.MaxSources : kDefaultPoolLimit;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

bool isPool(const config::Source& s) { return s.Kind == config::SourceKindPool; }
bool isServer(const config::Source& s) { return s.Kind == config::SourceKindServer; }

}  // namespace

namespace {

std::shared_ptr<ntp::Peer> newPeerFor(const config::Config& cfg, const config::Source& s,
                                      const std::string& address, std::int64_t maxSources,
                                      const std::shared_ptr<base::Clock>& time) {
  auto peer = ntp::NewPeer(s.Address, address, s.Kind, pickInt(s.MinPoll, cfg.MinPoll),
                           pickInt(s.MaxPoll, cfg.MaxPoll), s.IBurst, s.Prefer, s.NoSelect,
                           ntp::PeerOptions{time, nullptr});
  // Set before the peer is shared; fixed from then on.
  peer->MaxSources = maxSources;
  return peer;
}

}  // namespace

base::Status Engine::resolveAndBuildPeers(const base::Cancellation& cancel) {
  std::vector<std::shared_ptr<ntp::Peer>> built;
  for (const config::Source& s : cfg_->Sources) {
    if (isPool(s)) {
      auto addrs = resolveHost(cancel, s.Address);
      if (!addrs) {
        log_->Warnf("resolve pool %s: %s", s.Address.c_str(), addrs.error().c_str());
        continue;
      }
      const std::int64_t limit = poolLimit(s);
      const std::size_t n = std::min(addrs->size(), static_cast<std::size_t>(limit));
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& addr = (*addrs)[i];
        built.push_back(newPeerFor(*cfg_, s, addr, limit, time_));
        log_->Infof("source pool %s -> %s iburst=%s", s.Address.c_str(), addr.c_str(),
                    boolText(s.IBurst));
      }
    } else if (isServer(s)) {
      std::vector<std::string> addrs;
      if (auto r = resolveHost(cancel, s.Address)) {
        addrs = std::move(*r);
      } else {
        // Still a peer: the exchange looks the name up again at every poll.
        log_->Warnf("resolve server %s: %s", s.Address.c_str(), r.error().c_str());
        addrs = {s.Address};
      }
      if (addrs.empty()) continue;
      built.push_back(newPeerFor(*cfg_, s, addrs.front(), 1, time_));
      log_->Infof("source server %s -> %s iburst=%s prefer=%s noselect=%s nts=%s",
                  s.Address.c_str(), addrs.front().c_str(), boolText(s.IBurst),
                  boolText(s.Prefer), boolText(s.NoSelect), boolText(s.NTS));
    }
  }
  if (built.empty()) return base::Errorf("no peers resolved");
  std::lock_guard lock(mu_);
  peers_ = std::move(built);
  return base::Ok();
}

void Engine::refreshPools(const base::Cancellation& cancel) {
  const std::vector<std::shared_ptr<ntp::Peer>> current = snapshotPeers();
  std::vector<std::shared_ptr<ntp::Peer>> added;
  for (const config::Source& s : cfg_->Sources) {
    if (!isPool(s)) continue;
    auto addrs = resolveHost(cancel, s.Address);
    if (!addrs) {
      log_->Debugf("pool refresh resolve %s: %s", s.Address.c_str(), addrs.error().c_str());
      continue;
    }
    const std::int64_t limit = poolLimit(s);
    // Membership by name and kind, in the list as it was when the refresh
    // began: pools written with the same host text share their peers.
    std::set<std::string> present;
    std::int64_t count = 0;
    for (const auto& p : current) {
      if (p->Name == s.Address && p->Kind == config::SourceKindPool) {
        present.insert(p->Address);
        ++count;
      }
    }
    for (const std::string& addr : *addrs) {
      if (count >= limit) break;
      if (present.count(addr) != 0) continue;
      added.push_back(newPeerFor(*cfg_, s, addr, limit, time_));
      present.insert(addr);
      log_->Infof("pool %s added peer %s", s.Address.c_str(), addr.c_str());
      ++count;
    }
  }
  if (added.empty()) return;
  {
    std::lock_guard lock(mu_);
    peers_.insert(peers_.end(), added.begin(), added.end());
  }
  for (const auto& peer : added) startPeerWorker(cancel, peer);
}

base::Result<std::vector<std::string>> Engine::resolveHost(const base::Cancellation& cancel,
                                                           const std::string& host) {
  std::string h = host;
  if (h.find(':') != std::string::npos && h.rfind('[', 0) != 0) {
    if (auto hp = SplitHostPort(h)) h = hp->host;
  }
  if (auto ip = ParseIP(h)) return std::vector<std::string>{FormatIP(*ip)};
  auto ips = resolver_->LookupIP(cancel, h);
  if (!ips) return ips.error();
  std::vector<std::string> out;
  out.reserve(ips->size());
  for (const IPAddr& ip : *ips) out.push_back(FormatIP(ip));
  // One uniform permutation, then IPv4 first, each family keeping its order.
  for (std::size_t i = out.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(random_->Intn(static_cast<std::int64_t>(i)));
    std::swap(out[i - 1], out[j]);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.find('.') != std::string::npos && b.find('.') == std::string::npos;
  });
  return out;
}

}  // namespace horolin::engine
