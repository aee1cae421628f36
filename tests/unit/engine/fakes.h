// Test doubles for the engine's seams.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/engine/net.h"

namespace horolin::engine {

// Gives each name a fixed list of addresses; every other name fails with
// "lookup <name>: no such host". Records the names it was asked for.
class FakeResolver final : public Resolver {
 public:
  void Set(const std::string& host, const std::vector<std::string>& addrs) {
    std::vector<IPAddr> ips;
    for (const auto& a : addrs) ips.push_back(*ParseIP(a));
    std::lock_guard lock(mu_);
    names_[host] = ips;
  }
  base::Result<std::vector<IPAddr>> LookupIP(const base::Cancellation&,
                                             const std::string& host) override {
    std::lock_guard lock(mu_);
    calls_.push_back(host);
    auto it = names_.find(host);
    if (it == names_.end()) return base::Errorf("lookup %s: no such host", host.c_str());
    return it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<IPAddr>> names_;
  std::vector<std::string> calls_;
};

}  // namespace horolin::engine
