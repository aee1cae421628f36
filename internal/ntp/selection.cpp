#include "internal/ntp/selection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace horolin::ntp {

namespace {

constexpr base::Duration kMaxDelay = 5 * base::Second;
constexpr base::Duration kJitterFloor = base::Millisecond;
constexpr double kDistanceFloor = 1000000.0;  // 1 ms, in ns
constexpr double kPreferWeight = 10.0;

struct endpoint {
  double t;          // ns on the offset axis
  std::int64_t typ;  // +1 lower end, -1 upper end
};

bool isCandidate(const PeerSnapshot& s, base::Duration maxDistance) {
  return !s.NoSelect && s.Reachable && s.Samples != 0 && s.Stratum >= 1 && s.Stratum <= 15 &&
         s.Leap != LeapNotInSync && s.RootDistance() <= maxDistance && s.Delay >= 0 &&
         s.Delay <= kMaxDelay;
}

double lowerEnd(const PeerSnapshot& s) {
  return static_cast<double>(s.Offset) - static_cast<double>(s.RootDistance());
}

double upperEnd(const PeerSnapshot& s) {
  return static_cast<double>(s.Offset) + static_cast<double>(s.RootDistance());
}

// Root mean square of Offset - center, each difference taken in integers.
base::Duration rmsAbout(const std::vector<PeerSnapshot>& s, base::Duration center) {
  if (s.empty()) return 0;
  double sum = 0;
  for (const PeerSnapshot& p : s) {
    const double d = static_cast<double>(p.Offset - center);
    sum += d * d;
  }
  return static_cast<base::Duration>(std::sqrt(sum / static_cast<double>(s.size())));
}

}  // namespace

double mathAbs(double v) { return std::fabs(v); }

base::Duration meanOffset(const std::vector<PeerSnapshot>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (const PeerSnapshot& p : s) sum += static_cast<double>(p.Offset);
  return static_cast<base::Duration>(sum / static_cast<double>(s.size()));
}

base::Duration selectionJitter(const std::vector<PeerSnapshot>& s, base::Duration mean) {
  return rmsAbout(s, mean);
}

base::Duration minJitterForCluster(const std::vector<PeerSnapshot>& s) {
  base::Duration m = kJitterFloor;
  bool first = true;
  for (const PeerSnapshot& p : s) {
    if (first || p.Jitter < m) m = p.Jitter;
    first = false;
  }
  return m < kJitterFloor ? kJitterFloor : m;
}

std::vector<PeerSnapshot> SelectAndCluster(const std::vector<PeerSnapshot>& snapshots,
                                           std::int64_t minSources, base::Duration maxDistance) {
  std::vector<PeerSnapshot> cands;
  for (const PeerSnapshot& s : snapshots) {
    if (isCandidate(s, maxDistance)) cands.push_back(s);
  }
  if (cands.empty()) return {};

  // Largest overlap of the intervals; touching intervals overlap, so at
  // equal positions lower ends come first.
  std::vector<endpoint> ends;
  ends.reserve(2 * cands.size());
  for (const PeerSnapshot& s : cands) {
    ends.push_back({lowerEnd(s), +1});
    ends.push_back({upperEnd(s), -1});
  }
  std::sort(ends.begin(), ends.end(), [](const endpoint& a, const endpoint& b) {
    if (a.t != b.t) return a.t < b.t;
    return a.typ > b.typ;
  });
  std::int64_t count = 0, best = 0;
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    count += ends[i].typ;
    if (count > best) {
      best = count;
      lo = ends[i].t;
      hi = i + 1 < ends.size() ? ends[i + 1].t : ends[i].t;
    }
  }

  std::vector<PeerSnapshot> surv;
  if (best > 0) {
    const double mid = 0.5 * (lo + hi);
    for (const PeerSnapshot& s : cands) {
      if (lowerEnd(s) <= mid && mid <= upperEnd(s)) surv.push_back(s);
    }
  }
  if (surv.empty()) surv = cands;

  std::stable_sort(surv.begin(), surv.end(), [](const PeerSnapshot& a, const PeerSnapshot& b) {
    if (a.Prefer != b.Prefer) return a.Prefer;
    if (a.Stratum != b.Stratum) return a.Stratum < b.Stratum;
    const base::Duration da = a.RootDistance(), db = b.RootDistance();
    if (da != db) return da < db;
    return a.Jitter < b.Jitter;
  });

  const std::int64_t m = minSources < 1 ? 1 : minSources;
  if (static_cast<std::int64_t>(surv.size()) < m) return surv;

  while (static_cast<std::int64_t>(surv.size()) > m) {
    const base::Duration mean = meanOffset(surv);
    double maxMetric = -1.0;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < surv.size(); ++i) {
      const double metric = mathAbs(static_cast<double>(surv[i].Offset - mean)) +
                            static_cast<double>(surv[i].RootDistance());
      if (metric > maxMetric) {
        maxMetric = metric;
        chosen = i;
      }
    }
    if (selectionJitter(surv, mean) <= minJitterForCluster(surv)) break;
    surv.erase(surv.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  return surv;
}

Combined Combine(const std::vector<PeerSnapshot>& survivors) {
  if (survivors.empty()) return {};
  double weightSum = 0, weighted = 0;
  for (const PeerSnapshot& s : survivors) {
    double w = 1.0 / std::max(static_cast<double>(s.RootDistance()), kDistanceFloor);
    if (s.Prefer) w *= kPreferWeight;
    weightSum += w;
    weighted += static_cast<double>(s.Offset) * w;
  }
  Combined c;
  c.Offset = static_cast<base::Duration>(weighted / weightSum);
  c.Jitter = rmsAbout(survivors, c.Offset);
  c.OK = true;
  return c;
}

}  // namespace horolin::ntp
