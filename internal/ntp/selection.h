// Source selection: which sources to trust and the one offset they agree on.
//
// SelectAndCluster keeps the usable snapshots, finds the largest group whose
// error intervals (Offset +/- RootDistance) overlap, keeps those containing
// the middle of the overlap, orders them (prefer, stratum, root distance,
// jitter) and prunes outliers one at a time while their spread exceeds the
// best individual jitter (at least 1 ms). Combine weights the survivors by
// the inverse of their root distance. Offsets follow the project's sign
// (positive: the clock is behind). Pure functions: no state, no lock; the
// caller's list is never modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/time.h"
#include "internal/ntp/peer.h"

namespace horolin::ntp {

// The survivors, ordered; empty when no snapshot qualifies. Fewer than
// minSources survivors are returned unpruned: the caller compares the count.
std::vector<PeerSnapshot> SelectAndCluster(const std::vector<PeerSnapshot>& snapshots,
                                           std::int64_t minSources, base::Duration maxDistance);

// One end of a candidate's interval on the offset axis.
struct SelectionEnd {
  double t = 0;          // ns
  std::int64_t typ = 0;  // +1 lower end, -1 upper end
};

// The working lists of a selection. A caller that selects once a second
// keeps one, so that its selections allocate nothing once the lists have
// grown; what one call leaves in it means nothing to the next.
struct SelectionScratch {
  std::vector<std::size_t> candidates;
  std::vector<SelectionEnd> ends;
};

// What selection made of one snapshot, from the first test it failed.
enum class Verdict {
  Survivor,         // kept (combined, when there are enough survivors)
  NotCombined,      // agreed with the others, pruned as the farthest from them
  Falseticker,      // its interval misses the one most of the others share
  TooFar,           // root distance above maxdistance, or a delay beyond any use
  NotSynchronised,  // its server reports no valid stratum or leap indicator
  NoSamples,        // reachable, but its filter holds no sample
  Unreachable,      // none of the last eight polls answered
  NoSelect,         // configured noselect
  // Only where a discipline judges the sources by their own records:
  NoMajority,       // disagrees with as many others as agree, and nothing tells which is right
  Wanders,          // its record shows its time wandering, against steadier sources
};

// SelectAndCluster's survivors as indices into snapshots, in their order,
// written to survivors. Nothing is copied. With verdicts, also each
// snapshot's verdict (verdicts[i] of snapshots[i]).
void SelectSurvivors(const std::vector<PeerSnapshot>& snapshots, std::int64_t minSources,
                     base::Duration maxDistance, SelectionScratch& scratch,
                     std::vector<std::size_t>& survivors, std::vector<Verdict>* verdicts = nullptr);

struct Combined {
  base::Duration Offset = 0;
  base::Duration Jitter = 0;
  bool OK = false;  // false only for an empty list
};

Combined Combine(const std::vector<PeerSnapshot>& survivors);

// Steps of the above, exposed for tests. Integer results truncate toward
// zero; sums run in list order in double precision.
base::Duration meanOffset(const std::vector<PeerSnapshot>& s);
// Root mean square of Offset - mean over the list (divided by n); 0 if empty.
base::Duration selectionJitter(const std::vector<PeerSnapshot>& s, base::Duration mean);
// The smallest Jitter, raised to 1 ms when below.
base::Duration minJitterForCluster(const std::vector<PeerSnapshot>& s);
double mathAbs(double v);

}  // namespace horolin::ntp
