#include "internal/discipline/judging.h"

#include <algorithm>
#include <cmath>

namespace horolin::discipline {

namespace {

constexpr double kNanos = 1e9;
constexpr double kMinNearest = 1e-6;  // 1 us

base::Duration nanos(double seconds) { return static_cast<base::Duration>(std::llround(seconds * kNanos)); }

bool isCandidateVerdict(ntp::Verdict v) {
  return v == ntp::Verdict::Survivor || v == ntp::Verdict::NotCombined || v == ntp::Verdict::Falseticker;
}

// The snapshot with its record's prediction: Offset the prediction, and
// RootDistance the bound, made of Jitter (the prediction's deviation) and
// Dispersion (the rest), so that the selection's arithmetic reads it as
// it reads any snapshot.
ntp::PeerSnapshot judgedSnapshot(const ntp::PeerSnapshot& s, const SourceView& v) {
  ntp::PeerSnapshot j = s;
  if (!v.known) return j;
  j.Offset = nanos(v.offset);
  j.Jitter = nanos(v.sd);
  const base::Duration bound =
      s.RootDelay / 2 + s.RootDisp + nanos(std::max(v.nearest, kMinNearest)) + nanos(kJudgeSigmas * v.sd);
  j.Dispersion = bound - ((j.Delay + j.RootDelay) / 2 + j.RootDisp + j.Jitter);
  return j;
}

// How many of the candidates agree: the survivors before clustering.
struct Count {
  std::size_t candidates = 0, agree = 0;
};

Count count(const std::vector<ntp::Verdict>& verdicts) {
  Count c;
  for (const ntp::Verdict v : verdicts) {
    if (!isCandidateVerdict(v)) continue;
    ++c.candidates;
    if (v != ntp::Verdict::Falseticker) ++c.agree;
  }
  return c;
}

bool majority(const Count& c) { return 2 * c.agree > c.candidates; }

}  // namespace

double WanderPPMPerRootHour(double wander) { return std::sqrt(std::max(wander, 0.0) * 3600) * 1e6; }

void JudgeSources(const std::vector<ntp::PeerSnapshot>& snapshots, const std::vector<SourceView>& views,
                  std::int64_t minSources, base::Duration maxDistance, JudgeScratch& scratch,
                  std::vector<std::size_t>& survivors, std::vector<ntp::Verdict>& verdicts) {
  std::vector<ntp::PeerSnapshot>& judged = scratch.judged;
  judged.resize(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    judged[i] = judgedSnapshot(snapshots[i], i < views.size() ? views[i] : SourceView{});
  }
  ntp::SelectSurvivors(judged, minSources, maxDistance, scratch.selection, survivors, &verdicts);
  const Count first = count(verdicts);

  // The sources that wander far beyond the steadiest candidate.
  std::vector<bool>& wanders = scratch.wanders;
  wanders.assign(snapshots.size(), false);
  double steadiest = HUGE_VAL;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (isCandidateVerdict(verdicts[i]) && views[i].known) steadiest = std::min(steadiest, views[i].wander);
  }
  std::size_t wandering = 0;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (!isCandidateVerdict(verdicts[i]) || !views[i].known) continue;
    if (views[i].wander > kWanderRatio * steadiest + kWanderFloor) {
      wanders[i] = true;
      ++wandering;
    }
  }

  if (!majority(first)) {
    // Sources that cannot all be right: the steady ones judged again
    // without the wandering ones, if that tells them apart.
    bool decided = false;
    if (wandering > 0 && wandering < first.candidates) {
      for (std::size_t i = 0; i < judged.size(); ++i) {
        if (wanders[i]) judged[i].NoSelect = true;
      }
      ntp::SelectSurvivors(judged, minSources, maxDistance, scratch.selection, survivors, &verdicts);
      decided = majority(count(verdicts));
      for (std::size_t i = 0; i < judged.size(); ++i) {
        if (wanders[i]) verdicts[i] = ntp::Verdict::Wanders;
      }
    }
    if (!decided) {
      survivors.clear();
      for (std::size_t i = 0; i < judged.size(); ++i) {
        if (isCandidateVerdict(verdicts[i]) || verdicts[i] == ntp::Verdict::Wanders) {
          verdicts[i] = ntp::Verdict::NoMajority;
        }
      }
    }
    return;
  }

  // A majority with a wandering survivor: the steadier candidates judged
  // again without the wandering ones are followed where they, too, make a
  // majority of their own.
  const bool survivorWanders =
      std::any_of(survivors.begin(), survivors.end(), [&](std::size_t i) { return wanders[i]; });
  if (!survivorWanders) return;
  scratch.firstSurvivors = survivors;
  scratch.firstVerdicts = verdicts;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (wanders[i]) judged[i].NoSelect = true;
  }
  ntp::SelectSurvivors(judged, minSources, maxDistance, scratch.selection, survivors, &verdicts);
  if (!survivors.empty() && majority(count(verdicts))) {
    for (std::size_t i = 0; i < judged.size(); ++i) {
      if (wanders[i]) verdicts[i] = ntp::Verdict::Wanders;
    }
    return;
  }
  survivors = scratch.firstSurvivors;
  verdicts = scratch.firstVerdicts;
}

}  // namespace horolin::discipline
