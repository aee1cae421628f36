// Source resolution: configured servers and pools become peers, one peer per
// address; pools are topped up to their limit on every refresh, and a pool
// member that stays unreachable from one refresh to the next is replaced by a
// fresh address of its pool.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/keys/keyfile.h"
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
                                      const std::shared_ptr<base::Clock>& time,
                                      std::shared_ptr<const keys::Key> key) {
  auto peer = ntp::NewPeer(s.Address, address, s.Kind, pickInt(s.MinPoll, cfg.MinPoll),
                           pickInt(s.MaxPoll, cfg.MaxPoll), s.IBurst, s.Prefer, s.NoSelect,
                           ntp::PeerOptions{time, nullptr});
  // Set before the peer is shared; fixed from then on.
  peer->MaxSources = maxSources;
  // The adaptive discipline sets the poll from its statistics of the source.
  peer->AdaptPoll = cfg.Discipline != config::DisciplineAdaptive;
  peer->NTS = s.NTS;
  peer->NTSPort = s.NTSPort;
  if (key) {
    peer->KeyID = key->ID();
    peer->KeyType = keys::TypeName(key->Type());
  }
  peer->Key = std::move(key);
  return peer;
}

// " key=ID (TYPE)" for a keyed source's log line; nothing for the others.
std::string keyText(const std::shared_ptr<const keys::Key>& key) {
  if (!key) return "";
  return base::Sprintf(" key=%u (%s)", key->ID(), keys::TypeName(key->Type()));
}

}  // namespace

namespace {

// The peers each source may have within kMaxPeers, in file order; logs one
// WARN for the sources that get none (or fewer than they asked for).
std::vector<std::int64_t> peerBudget(const std::vector<config::Source>& sources, logging::Logger& log) {
  constexpr std::size_t kNamed = 8;  // the WARN names this many, then counts
  std::vector<std::int64_t> limits(sources.size(), 0);
  std::int64_t left = kMaxPeers;
  std::map<std::string, std::int64_t> budgeted;  // by kind and text
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const config::Source& s = sources[i];
    if (!isPool(s) && !isServer(s)) continue;
    std::int64_t want = isServer(s) ? 1 : poolLimit(s);
    if (want > kMaxPeers) {
      log.Warnf("pool %s maxsources %lld is more than the %lld peers polled at most; %lld are used",
                s.Address.c_str(), static_cast<long long>(want), static_cast<long long>(kMaxPeers),
                static_cast<long long>(kMaxPeers));
      want = kMaxPeers;
    }
    // Lines that repeat a source's text share its peers and cost only what
    // they add to it.
    std::int64_t& had = budgeted[s.Kind + " " + s.Address];
    const std::int64_t extra = std::min(std::max<std::int64_t>(want - had, 0), left);
    limits[i] = std::min(want, had + extra);
    had += extra;
    left -= extra;
    if (limits[i] == 0) {
      dropped.push_back(s.Kind + " " + s.Address);
    } else if (limits[i] < want) {
      dropped.push_back(base::Sprintf("pool %s beyond %lld of its %lld", s.Address.c_str(),
                                      static_cast<long long>(limits[i]), static_cast<long long>(want)));
    }
  }
  if (!dropped.empty()) {
    std::string names;
    for (std::size_t i = 0; i < dropped.size() && i < kNamed; ++i) names += (i ? ", " : "") + dropped[i];
    if (dropped.size() > kNamed) names += base::Sprintf(" and %zu more", dropped.size() - kNamed);
    log.Warnf("at most %lld peers are polled; dropped: %s", static_cast<long long>(kMaxPeers),
              names.c_str());
  }
  return limits;
}

}  // namespace

base::Status Engine::resolveAndBuildPeers(const base::Cancellation& cancel) {
  std::lock_guard sourcesLock(sourcesMu_);
  const std::vector<config::Source>& sources = sources_;
  sourceLimits_ = peerBudget(sources, *log_);
  sourceKeys_ = loadKeys(sources, sourceLimits_);
  std::vector<std::optional<base::Result<std::vector<std::string>>>> lookups(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sourceLimits_[i] > 0) lookups[i] = resolveHost(cancel, sources[i].Address);
  }

  // One address, one peer: the source each address is polled for. Server
  // lines claim theirs first (the first line naming an address wins), so
  // that a pool never takes over an address a server line names with its
  // own options.
  std::map<std::string, std::string> polled;
  std::vector<std::string> serverAddr(sources.size());
  std::vector<bool> claimed(sources.size(), false);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!isServer(sources[i]) || sourceLimits_[i] == 0) continue;
    const auto& r = *lookups[i];
    // Unresolved, it is still a peer: the exchange looks the name up again
    // at every poll.
    if (r && r->empty()) continue;
    serverAddr[i] = r ? r->front() : sources[i].Address;
    claimed[i] = polled.emplace(serverAddr[i], sources[i].Address).second;
  }

  std::vector<std::shared_ptr<ntp::Peer>> built;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const config::Source& s = sources[i];
    if (sourceLimits_[i] == 0) continue;
    if (isPool(s)) {
      const auto& addrs = *lookups[i];
      if (!addrs) {
        log_->Warnf("resolve pool %s: %s", s.Address.c_str(), addrs.error().c_str());
        continue;
      }
      const std::int64_t limit = sourceLimits_[i];
      std::int64_t count = 0;
      for (const std::string& addr : *addrs) {
        if (count >= limit) break;
        if (auto it = polled.find(addr); it != polled.end()) {
          log_->Infof("source pool %s -> %s already polled for %s", s.Address.c_str(),
                      addr.c_str(), it->second.c_str());
          continue;
        }
        built.push_back(newPeerFor(*cfg_, s, addr, limit, time_, sourceKeys_[i]));
        polled.emplace(addr, s.Address);
        ++count;
        log_->Infof("source pool %s -> %s iburst=%s%s", s.Address.c_str(), addr.c_str(),
                    boolText(s.IBurst), keyText(sourceKeys_[i]).c_str());
      }
    } else if (isServer(s)) {
      if (const auto& r = *lookups[i]; !r) {
        log_->Warnf("resolve server %s: %s", s.Address.c_str(), r.error().c_str());
      }
      const std::string& addr = serverAddr[i];
      if (addr.empty()) continue;
      if (!claimed[i]) {
        log_->Infof("source server %s -> %s already polled for %s", s.Address.c_str(),
                    addr.c_str(), polled.at(addr).c_str());
        continue;
      }
      built.push_back(newPeerFor(*cfg_, s, addr, 1, time_, sourceKeys_[i]));
      log_->Infof("source server %s -> %s iburst=%s prefer=%s noselect=%s nts=%s%s",
                  s.Address.c_str(), addr.c_str(), boolText(s.IBurst), boolText(s.Prefer),
                  boolText(s.NoSelect), boolText(s.NTS), keyText(sourceKeys_[i]).c_str());
    }
  }
  if (built.empty()) return base::Errorf("no peers resolved");
  // A new pool member has been unreachable since its creation.
  unreachable_.clear();
  for (const auto& p : built) {
    if (p->Kind == config::SourceKindPool) unreachable_[p.get()] = UnreachableMark{};
  }
  std::lock_guard lock(mu_);
  peers_ = std::move(built);
  return base::Ok();
}

std::vector<std::shared_ptr<const keys::Key>> Engine::loadKeys(const std::vector<config::Source>& sources,
                                                               std::vector<std::int64_t>& limits) {
  std::vector<std::shared_ptr<const keys::Key>> out(sources.size());
  // Each file and key once, however many lines name it.
  std::map<std::pair<std::string, std::int64_t>, base::Result<std::shared_ptr<const keys::Key>>> loaded;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const config::Source& s = sources[i];
    // An nts source authenticates with NTS alone (the configuration warns).
    if (s.KeyFile.empty() || s.NTS || limits[i] == 0) continue;
    const auto id = std::make_pair(s.KeyFile, s.KeyID);
    auto it = loaded.find(id);
    if (it == loaded.end()) {
      auto got = keys::LoadKey(s.KeyFile, static_cast<std::uint32_t>(s.KeyID));
      base::Result<std::shared_ptr<const keys::Key>> key = base::Error("");
      if (got) {
        for (const std::string& w : got->warnings) log_->Warnf("%s", w.c_str());
        key = std::make_shared<const keys::Key>(std::move(got->key));
        const keys::Key& k = **key;
        log_->Infof("keyfile %s: key %u (%s)", s.KeyFile.c_str(), k.ID(), keys::TypeName(k.Type()));
        if (keys::IsWeak(k.Type())) {
          log_->Warnf("keyfile %s: key %u is MD5, which is weak: use AES128 where the server offers it",
                      s.KeyFile.c_str(), k.ID());
        }
      } else {
        key = got.error();
      }
      it = loaded.emplace(id, std::move(key)).first;
    }
    if (!it->second) {
      // Never polled without its key: the source gets no peer at all.
      log_->Warnf("%s %s is not polled: %s", s.Kind.c_str(), s.Address.c_str(), it->second.error().c_str());
      limits[i] = 0;
      continue;
    }
    out[i] = *it->second;
  }
  return out;
}

namespace {

bool belongsTo(const ntp::Peer& p, const config::Source& pool) {
  return p.Name == pool.Address && p.Kind == config::SourceKindPool;
}

}  // namespace

void Engine::refreshPools(const base::Cancellation& cancel) {
  // The list as it will be after this refresh: membership and the addresses
  // in use are taken from it, so that pools written with the same host text
  // share their peers and no address is given two peers.
  std::lock_guard sourcesLock(sourcesMu_);
  std::vector<std::shared_ptr<ntp::Peer>> live = snapshotPeers();
  std::vector<std::shared_ptr<ntp::Peer>> added;
  std::vector<std::shared_ptr<ntp::Peer>> dropped;
  std::map<std::string, const ntp::Peer*> polled;
  for (const auto& p : live) polled.emplace(p->Address, p.get());

  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const config::Source& s = sources_[i];
    if (!isPool(s) || i >= sourceLimits_.size() || sourceLimits_[i] == 0) continue;
    auto addrs = resolveHost(cancel, s.Address);
    if (!addrs) {
      log_->Debugf("pool refresh resolve %s: %s", s.Address.c_str(), addrs.error().c_str());
      continue;
    }
    const std::int64_t limit = sourceLimits_[i];
    // Every member counts towards the limit, answering or not; those that
    // have stayed unreachable since the last refresh are replaced, while
    // fresh addresses last, without changing the count.
    std::int64_t count = 0;
    std::vector<std::shared_ptr<ntp::Peer>> dead;
    for (const auto& p : live) {
      if (!belongsTo(*p, s)) continue;
      ++count;
      if (unreachableSinceMark(*p)) dead.push_back(p);
    }
    for (const std::string& addr : *addrs) {
      if (dead.empty() && count >= limit) break;
      if (auto it = polled.find(addr); it != polled.end()) {
        if (!belongsTo(*it->second, s)) {
          log_->Debugf("pool %s: %s already polled for %s", s.Address.c_str(), addr.c_str(),
                       it->second->Name.c_str());
        }
        continue;
      }
      auto peer = newPeerFor(*cfg_, s, addr, limit, time_, sourceKeys_[i]);
      polled.emplace(addr, peer.get());
      added.push_back(peer);
      live.push_back(peer);
      if (!dead.empty()) {
        const std::shared_ptr<ntp::Peer> gone = dead.front();
        dead.erase(dead.begin());
        workerLine(false, base::Sprintf("pool %s replaced unreachable peer %s with %s", s.Address.c_str(),
                                        gone->Address.c_str(), addr.c_str()));
        dropped.push_back(gone);
        std::erase(live, gone);
      } else {
        workerLine(false, base::Sprintf("pool %s added peer %s", s.Address.c_str(), addr.c_str()));
        ++count;
      }
    }
  }

  // Marks for the next refresh: every pool member unreachable now.
  std::map<const ntp::Peer*, UnreachableMark> marks;
  for (const auto& p : live) {
    if (p->Kind != config::SourceKindPool) continue;
    ntp::PeerLock lock(*p);
    if (p->Reach == 0) marks[p.get()] = UnreachableMark{p->LastRecv, p->LastPoll};
  }
  unreachable_ = std::move(marks);

  if (added.empty()) return;
  swapPeers(cancel, dropped, added);
}

base::Result<Engine::Reloaded> Engine::ReloadSources(const std::vector<config::Source>& next) {
  std::lock_guard sourcesLock(sourcesMu_);
  base::Cancellation cancel;
  {
    std::lock_guard lock(mu_);
    if (!runCancel_) return base::Errorf("the engine is not running yet");
    cancel = *runCancel_;
  }
  // Key files are read again: a line whose key changed (or can no longer
  // be used) is a changed line.
  std::vector<std::int64_t> keyed(next.size(), 1);
  const std::vector<std::shared_ptr<const keys::Key>> nextKeys = loadKeys(next, keyed);
  const auto sameKey = [&](std::size_t i, std::size_t j) {
    const auto& a = i < sourceKeys_.size() ? sourceKeys_[i] : nullptr;
    const auto& b = nextKeys[j];
    if (!a || !b) return !a && !b && keyed[j] != 0;
    return a->ID() == b->ID() && a->Type() == b->Type() &&
           std::equal(a->Secret().begin(), a->Secret().end(), b->Secret().begin(), b->Secret().end());
  };
  // Lines are matched whole, options and all: a changed line is one gone
  // and one new. Each old line matches one new line at most.
  std::vector<bool> stays(sources_.size(), false), fresh(next.size(), true);
  for (std::size_t j = 0; j < next.size(); ++j) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!stays[i] && sources_[i] == next[j] && sameKey(i, j)) {
        stays[i] = true;
        fresh[j] = false;
        break;
      }
    }
  }
  Reloaded r;
  for (bool f : fresh) (f ? r.added : r.kept) += 1;
  r.removed = static_cast<std::int64_t>(sources_.size()) - r.kept;

  // A peer goes when its line went and no line that stays names its source.
  const auto ownedBy = [](const ntp::Peer& p, const config::Source& s) {
    return p.Name == s.Address && p.Kind == s.Kind;
  };
  std::vector<std::shared_ptr<ntp::Peer>> live = snapshotPeers(), dropped;
  for (const auto& p : live) {
    bool keep = false, gone = false;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!ownedBy(*p, sources_[i])) continue;
      (stays[i] ? keep : gone) = true;
    }
    if (gone && !keep) dropped.push_back(p);
  }
  for (const auto& p : dropped) {
    std::erase(live, p);
    log_->Infof("reload: source %s %s -> %s removed", p->Kind.c_str(), p->Name.c_str(), p->Address.c_str());
  }

  std::vector<std::int64_t> limits = peerBudget(next, *log_);
  for (std::size_t j = 0; j < next.size(); ++j) {
    if (keyed[j] == 0) limits[j] = 0;  // refused: its key file cannot be used
  }
  std::map<std::string, std::string> polled;
  for (const auto& p : live) polled.emplace(p->Address, p->Name);
  std::vector<std::shared_ptr<ntp::Peer>> added;
  for (std::size_t j = 0; j < next.size(); ++j) {
    const config::Source& s = next[j];
    if (!fresh[j] || limits[j] == 0) continue;
    auto addrs = resolveHost(cancel, s.Address);
    if (!addrs) {
      log_->Warnf("reload: resolve %s %s: %s", s.Kind.c_str(), s.Address.c_str(), addrs.error().c_str());
      // An unresolved server is still a peer, looked up at every poll.
      if (isServer(s) && polled.emplace(s.Address, s.Address).second) {
        added.push_back(newPeerFor(*cfg_, s, s.Address, 1, time_, nextKeys[j]));
      }
      continue;
    }
    std::int64_t count = 0;
    for (const std::string& addr : *addrs) {
      if (count >= limits[j] || (isServer(s) && count > 0)) break;
      if (auto it = polled.find(addr); it != polled.end()) {
        log_->Infof("reload: source %s %s -> %s already polled for %s", s.Kind.c_str(), s.Address.c_str(),
                    addr.c_str(), it->second.c_str());
        if (isServer(s)) break;
        continue;
      }
      auto peer = newPeerFor(*cfg_, s, addr, isServer(s) ? 1 : limits[j], time_, nextKeys[j]);
      if (isPool(s)) unreachable_[peer.get()] = UnreachableMark{};
      polled.emplace(addr, s.Address);
      added.push_back(peer);
      ++count;
      log_->Infof("reload: source %s %s -> %s added iburst=%s%s", s.Kind.c_str(), s.Address.c_str(),
                  addr.c_str(), boolText(s.IBurst), keyText(nextKeys[j]).c_str());
    }
  }

  for (const auto& gone : dropped) unreachable_.erase(gone.get());
  sources_ = next;
  sourceLimits_ = limits;
  sourceKeys_ = nextKeys;
  swapPeers(cancel, dropped, added);
  log_->Infof("reload: %lld source line(s) added, %lld removed, %lld kept", static_cast<long long>(r.added),
              static_cast<long long>(r.removed), static_cast<long long>(r.kept));
  return r;
}

void Engine::swapPeers(const base::Cancellation& cancel, const std::vector<std::shared_ptr<ntp::Peer>>& dropped,
                       const std::vector<std::shared_ptr<ntp::Peer>>& added) {
  std::vector<base::Cancellation> stops;
  {
    std::lock_guard lock(mu_);
    for (const auto& gone : dropped) {
      std::erase(peers_, gone);
      if (auto it = peerStops_.find(gone.get()); it != peerStops_.end()) stops.push_back(it->second);
    }
    peers_.insert(peers_.end(), added.begin(), added.end());
  }
  for (const auto& stop : stops) stop.Cancel();
  for (const auto& peer : added) startPeerWorker(cancel, peer);
}

bool Engine::unreachableSinceMark(ntp::Peer& peer) {
  auto it = unreachable_.find(&peer);
  if (it == unreachable_.end()) return false;
  ntp::PeerLock lock(peer);
  // No reply since the mark, and at least one poll that went unanswered
  // (or none will ever be made: the server refused service).
  return peer.Reach == 0 && peer.LastRecv == it->second.lastRecv &&
         (peer.Stopped || peer.LastPoll.After(it->second.lastPoll));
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
