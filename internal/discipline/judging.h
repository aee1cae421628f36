// Sources judged by what their own records show, for the adaptive
// discipline: each source's offset as its history predicts it now, in the
// frame of every correction made so far (so that a correction moves every
// source alike), within a bound of the path's own half round trip, the
// server's root distance and a few standard deviations of the prediction,
// the measured noise and the wander since the last sample both counted.
// A sample's age alone widens nothing: a steady source polled seldom keeps
// a narrow interval, an unsteady one polled often does not gain on it.
//
// On those intervals the selection of internal/ntp/selection.h runs as
// ever, and then:
//  - a group that agrees must be a majority of the candidates; with no
//    majority, the sources whose records show a wander far beyond the
//    steadiest one's are left out ("wanders") and the rest judged again;
//    when that leaves no majority either, nothing is selected ("no
//    majority") and the discipline holds its frequency;
//  - with a majority that holds a wandering survivor, the steadier
//    candidates are judged again without the wandering ones, and followed
//    where they make a majority of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/time.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::discipline {

// What a source's history predicts, in seconds.
struct SourceView {
  bool known = false;   // false: too little history; the snapshot stands as it is
  double offset = 0;    // now, in the frame of the corrections so far
  double sd = 0;        // of the prediction: the noise and the wander since the newest sample
  double nearest = 0;   // the smallest half round trip of its samples
  double wander = 0;    // the frequency's variance gained per second; 0: none measured
};

// Standard deviations of the prediction in a source's bound.
inline constexpr double kJudgeSigmas = 3;
// A wander counts as far beyond the steadiest source's when it exceeds
// this many times that one plus the floor below: twice the rate of walk
// in ppm per square root of time, and more than a tenth of a ppm per
// square root of an hour (a quartz clock's own walk is well inside it).
inline constexpr double kWanderRatio = 4;
inline constexpr double kWanderFloor = 0.1e-6 * 0.1e-6 / 3600;

// The working lists of a judgement, kept from one tick to the next.
struct JudgeScratch {
  std::vector<ntp::PeerSnapshot> judged;
  ntp::SelectionScratch selection;
  std::vector<bool> wanders;
  std::vector<std::size_t> firstSurvivors;
  std::vector<ntp::Verdict> firstVerdicts;
};

// The survivors (indices into snapshots, ordered, the reference first) and
// every snapshot's verdict, from views[i] of snapshots[i].
void JudgeSources(const std::vector<ntp::PeerSnapshot>& snapshots, const std::vector<SourceView>& views,
                  std::int64_t minSources, base::Duration maxDistance, JudgeScratch& scratch,
                  std::vector<std::size_t>& survivors, std::vector<ntp::Verdict>& verdicts);

// A wander (variance gained per second) in ppm per square root of an hour.
double WanderPPMPerRootHour(double wander);

}  // namespace horolin::discipline
