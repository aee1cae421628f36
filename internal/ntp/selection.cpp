#include "internal/ntp/selection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace horolin::ntp {

namespace {

constexpr base::Duration kMaxDelay = 5 * base::Second;
constexpr base::Duration kJitterFloor = base::Millisecond;
constexpr double kDistanceFloor = 1000000.0;  // 1 ms, in ns
constexpr double kPreferWeight = 10.0;

bool isCandidate(const PeerSnapshot& s, base::Duration maxDistance) {
  return !s.NoSelect && s.Reachable && s.Samples != 0 && s.Stratum >= 1 && s.Stratum <= 15 &&
         s.Leap != LeapNotInSync && s.RootDistance() <= maxDistance && s.Delay >= 0 &&
         s.Delay <= kMaxDelay;
}

// Why a snapshot is no candidate, in the order of isCandidate's tests.
Verdict candidateVerdict(const PeerSnapshot& s, base::Duration maxDistance) {
  if (s.NoSelect) return Verdict::NoSelect;
  if (!s.Reachable) return Verdict::Unreachable;
  if (s.Samples == 0) return Verdict::NoSamples;
  if (s.Stratum < 1 || s.Stratum > 15 || s.Leap == LeapNotInSync) return Verdict::NotSynchronised;
  if (isCandidate(s, maxDistance)) return Verdict::Survivor;
  return Verdict::TooFar;
}

double lowerEnd(const PeerSnapshot& s) {
  return static_cast<double>(s.Offset) - static_cast<double>(s.RootDistance());
}

double upperEnd(const PeerSnapshot& s) {
  return static_cast<double>(s.Offset) + static_cast<double>(s.RootDistance());
}

// Lists up to this long are sorted by insertion: a tick sorts a handful of
// sources, for which that is quicker than the library's sorts and needs no
// buffer. Longer ones (large pools) go to the library.
constexpr std::size_t kShortList = 32;

// Stable, as std::stable_sort.
template <typename It, typename Less>
void insertionSort(It first, It last, Less less) {
  for (It i = first; i != last; ++i) {
    auto v = std::move(*i);
    It j = i;
    for (; j != first && less(v, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(v);
  }
}

// The snapshots a list of indices picks, in the list's order: the survivors
// while they are pruned, without copying them.
struct Picked {
  const std::vector<PeerSnapshot>& all;
  const std::vector<std::size_t>& idx;
  std::size_t size() const { return idx.size(); }
  bool empty() const { return idx.empty(); }
  const PeerSnapshot& operator[](std::size_t i) const { return all[idx[i]]; }
};

// The arithmetic below runs on a vector of snapshots or on a Picked list
// alike, summing in list order.

// Root mean square of Offset - center, each difference taken in integers.
template <typename List>
base::Duration rmsAbout(const List& s, base::Duration center) {
  if (s.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double d = static_cast<double>(s[i].Offset - center);
    sum += d * d;
  }
  return static_cast<base::Duration>(std::sqrt(sum / static_cast<double>(s.size())));
}

template <typename List>
base::Duration meanOf(const List& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < s.size(); ++i) sum += static_cast<double>(s[i].Offset);
  return static_cast<base::Duration>(sum / static_cast<double>(s.size()));
}

template <typename List>
base::Duration minJitterOf(const List& s) {
  base::Duration m = kJitterFloor;
  bool first = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (first || s[i].Jitter < m) m = s[i].Jitter;
    first = false;
  }
  return m < kJitterFloor ? kJitterFloor : m;
}

}  // namespace

double mathAbs(double v) { return std::fabs(v); }

base::Duration meanOffset(const std::vector<PeerSnapshot>& s) { return meanOf(s); }

base::Duration selectionJitter(const std::vector<PeerSnapshot>& s, base::Duration mean) {
  return rmsAbout(s, mean);
}

base::Duration minJitterForCluster(const std::vector<PeerSnapshot>& s) { return minJitterOf(s); }

void SelectSurvivors(const std::vector<PeerSnapshot>& snapshots, std::int64_t minSources,
                     base::Duration maxDistance, SelectionScratch& scratch,
                     std::vector<std::size_t>& surv, std::vector<Verdict>* verdicts) {
  surv.clear();
  if (verdicts) {
    verdicts->resize(snapshots.size());
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
      (*verdicts)[i] = candidateVerdict(snapshots[i], maxDistance);
    }
  }
  std::vector<std::size_t>& cands = scratch.candidates;
  cands.clear();
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (isCandidate(snapshots[i], maxDistance)) cands.push_back(i);
  }
  if (cands.empty()) return;

  // Largest overlap of the intervals; touching intervals overlap, so at
  // equal positions lower ends come first.
  std::vector<SelectionEnd>& ends = scratch.ends;
  ends.clear();
  for (std::size_t i : cands) {
    ends.push_back({lowerEnd(snapshots[i]), +1});
    ends.push_back({upperEnd(snapshots[i]), -1});
  }
  const auto endBefore = [](const SelectionEnd& a, const SelectionEnd& b) {
    if (a.t != b.t) return a.t < b.t;
    return a.typ > b.typ;
  };
  // Ends that neither sorts before the other are alike in both fields: any
  // order of them gives the same sweep.
  if (ends.size() <= kShortList) {
    insertionSort(ends.begin(), ends.end(), endBefore);
  } else {
    std::sort(ends.begin(), ends.end(), endBefore);
  }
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

  if (best > 0) {
    const double mid = 0.5 * (lo + hi);
    for (std::size_t i : cands) {
      if (lowerEnd(snapshots[i]) <= mid && mid <= upperEnd(snapshots[i])) surv.push_back(i);
    }
  }
  if (surv.empty()) {
    surv = cands;
  } else if (verdicts) {
    // Candidates outside the intersection are falsetickers; what is pruned
    // below is marked as it goes.
    for (std::size_t i : cands) (*verdicts)[i] = Verdict::Falseticker;
    for (std::size_t i : surv) (*verdicts)[i] = Verdict::Survivor;
  }

  const auto better = [&snapshots](std::size_t ia, std::size_t ib) {
    const PeerSnapshot& a = snapshots[ia];
    const PeerSnapshot& b = snapshots[ib];
    if (a.Prefer != b.Prefer) return a.Prefer;
    if (a.Stratum != b.Stratum) return a.Stratum < b.Stratum;
    const base::Duration da = a.RootDistance(), db = b.RootDistance();
    if (da != db) return da < db;
    return a.Jitter < b.Jitter;
  };
  if (surv.size() <= kShortList) {
    insertionSort(surv.begin(), surv.end(), better);
  } else {
    std::stable_sort(surv.begin(), surv.end(), better);
  }

  const std::int64_t m = minSources < 1 ? 1 : minSources;
  if (static_cast<std::int64_t>(surv.size()) < m) return;

  const Picked picked{snapshots, surv};
  while (static_cast<std::int64_t>(surv.size()) > m) {
    const base::Duration mean = meanOf(picked);
    double maxMetric = -1.0;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < picked.size(); ++i) {
      const double metric = mathAbs(static_cast<double>(picked[i].Offset - mean)) +
                            static_cast<double>(picked[i].RootDistance());
      if (metric > maxMetric) {
        maxMetric = metric;
        chosen = i;
      }
    }
    if (rmsAbout(picked, mean) <= minJitterOf(picked)) break;
    if (verdicts) (*verdicts)[surv[chosen]] = Verdict::NotCombined;
    surv.erase(surv.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
}

std::vector<PeerSnapshot> SelectAndCluster(const std::vector<PeerSnapshot>& snapshots,
                                           std::int64_t minSources, base::Duration maxDistance) {
  SelectionScratch scratch;
  std::vector<std::size_t> idx;
  SelectSurvivors(snapshots, minSources, maxDistance, scratch, idx);
  std::vector<PeerSnapshot> out;
  out.reserve(idx.size());
  for (std::size_t i : idx) out.push_back(snapshots[i]);
  return out;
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
