// The adaptive discipline: every sample of every source goes into that
// source's history (adaptive.h), whose weighted regression gives the offset
// now, the frequency and how uncertain each is. An update, made when a
// survivor has a fresh sample, combines the survivors' estimates, blends the
// frequency in by its uncertainty and removes the offset with a phase rate
// on top of the frequency for a time that grows with the offset's
// uncertainty. The poll interval of each source follows its statistics.
//
// What an administrator reads stays the classic loop's: the step rule and
// its line, "slewing clock offset=..." for an offset of 500 us or more, the
// status table, the drift file.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/clock/adjuster.h"
#include "internal/discipline/adaptive.h"
#include "internal/discipline/discipline.h"
#include "internal/discipline/tracking.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::discipline {

namespace {

constexpr double kNanos = 1e9;

// No source is left out for its wander.
bool judgedNone(const std::vector<ntp::Verdict>& verdicts) {
  return std::find(verdicts.begin(), verdicts.end(), ntp::Verdict::Wanders) == verdicts.end();
}
constexpr double kPPM = 1e6;
// What SetFrequencyPPM applies at most: the bound of a drift file's value.
constexpr double kFrequencyMaxPPM = clock::kMaxFrequencyPPM;
constexpr base::Duration kLogSlewFrom = 500 * base::Microsecond;
// How uncertain a frequency read from the drift file is taken to be.
constexpr double kDriftSkewPPM = 1;
// A frequency estimate more uncertain than this is not used.
constexpr double kMaxUpdateSkewPPM = 100;

double seconds(base::Duration d) { return static_cast<double>(d) / kNanos; }

bool newer(const base::Instant& a, const base::Instant& b) {
  if (a.IsZero()) return false;
  return b.IsZero() || a.After(b);
}

// The settings with corrtimeratio in its range, said once at start when it
// was not.
Settings withRatioInRange(Settings s, logging::Logger& log) {
  const double ratio = ClampCorrTimeRatio(s.corrTimeRatio);
  // One that is not positive is the configuration's own business to warn of.
  if (ratio != s.corrTimeRatio && s.corrTimeRatio > 0) {
    log.Warnf("corrtimeratio %g is outside %g to %g; %g is used", s.corrTimeRatio, kMinCorrTimeRatio,
              kMaxCorrTimeRatio, ratio);
  }
  s.corrTimeRatio = ratio;
  return s;
}

}  // namespace

class AdaptiveDiscipline final : public Discipline {
 public:
  AdaptiveDiscipline(const Settings& s, Clock& clock, logging::Logger& log)
      : settings_(withRatioInRange(s, log)), clock_(clock), log_(log) {}

  void Tick(const Input& in) override;
  void Select(const SelectionInput& in, ntp::SelectionScratch& scratch, std::vector<std::size_t>& survivors,
              std::vector<ntp::Verdict>& verdicts) override;
  void Fill(base::Instant now, Report& r) const override;
  base::Instant NextWake() const override { return phaseActive_ ? phaseUntil_ : base::Instant(); }
  void Restart(base::Instant now) override;

 private:
  struct Source {
    SourceStats stats;
    base::Instant lastFed;  // newest sample taken into stats
    base::Instant lastUsed;  // newest sample an update acted on
    double poll = 0;
    std::string name, address;  // for reports
  };

  void start(base::Instant now);
  // What a tick does before it selects: the phase rate that has run its
  // course ends, every peer's new samples go into its history, and the
  // histories of peers that left go.
  void takeSamples(const std::vector<std::shared_ptr<ntp::Peer>>& peers,
                   const std::vector<ntp::PeerSnapshot>& snapshots, base::Instant now);
  // Says once what the judgement of the sources newly makes of them.
  void tellJudgement(const std::vector<ntp::PeerSnapshot>& snapshots, const std::vector<ntp::Verdict>& verdicts);
  // The total correction up to t.
  double appliedAt(base::Instant t) const {
    return applied_ + rate_ / kPPM * seconds(t - appliedSince_);
  }
  // Sets the total rate from now on.
  void setRate(base::Instant now, double ppm);
  void feed(const std::shared_ptr<ntp::Peer>& p, Source& src);
  void update(const Input& in, base::Instant now);

  const Settings settings_;
  Clock& clock_;
  logging::Logger& log_;
  // By peer; held, so that a retired peer's address is never taken for a
  // new one's.
  std::map<std::shared_ptr<ntp::Peer>, Source> sources_;
  bool started_ = false;
  FreqState freq_;
  double applied_ = 0;  // total correction up to appliedSince_, s
  double rate_ = 0;     // the rate set since then, ppm
  base::Instant appliedSince_;
  bool phaseActive_ = false;
  base::Instant phaseUntil_;
  base::Instant lastUpdate_;
  // For reports: the updates, the last one's estimate and the total
  // correction just after it.
  Tracking track_;
  double lastFreqEstimatePPM_ = 0;
  double lastSkewPPM_ = kUnknownSkewPPM;
  double appliedAfterUpdate_ = 0;
  // Select has taken this tick's samples in already.
  bool taken_ = false;
  JudgeScratch judge_;
  std::vector<SourceView> views_;
  // What tellJudgement last said: the sources left out for their wander,
  // and whether there was no majority.
  std::vector<std::string> toldWandering_;
  bool toldNoMajority_ = false;
};

std::unique_ptr<Discipline> NewAdaptive(const Settings& s, Clock& clock, logging::Logger& log) {
  return std::make_unique<AdaptiveDiscipline>(s, clock, log);
}

void AdaptiveDiscipline::start(base::Instant now) {
  started_ = true;
  appliedSince_ = now;
  // The drift file's value, if any, is in force already.
  const double held = clock_.FrequencyPPM();
  freq_.ppm = held;
  freq_.skewPPM = held != 0 ? kDriftSkewPPM : kUnknownSkewPPM;
  rate_ = std::clamp(held, -kFrequencyMaxPPM, kFrequencyMaxPPM);
}

void AdaptiveDiscipline::setRate(base::Instant now, double ppm) {
  // A maxslewrate below 500 bounds the corrections, not what the drift file
  // put in force; one above lets the phase rate go beyond 500.
  const double limit = std::max(MaxRatePPM(settings_.maxSlewRate), kFrequencyMaxPPM);
  applied_ = appliedAt(now);
  appliedSince_ = now;
  rate_ = std::clamp(ppm, -limit, limit);
  clock_.SetRatePPM(ppm, limit);
}

void AdaptiveDiscipline::feed(const std::shared_ptr<ntp::Peer>& p, Source& src) {
  std::vector<ntp::Sample> fresh;
  std::int64_t minPoll = 0, maxPoll = 0;
  {
    ntp::PeerLock lock(*p);
    for (const ntp::Sample& s : p->Samples) {
      if (newer(s.Receive, src.lastFed)) fresh.push_back(s);
    }
    minPoll = p->MinPoll;
    maxPoll = p->MaxPoll;
    // A new history starts at the poll a new peer starts with.
    if (src.lastFed.IsZero()) src.poll = static_cast<double>(std::max<std::int64_t>(p->MinPoll, 4));
  }
  if (fresh.empty()) return;
  std::sort(fresh.begin(), fresh.end(),
            [](const ntp::Sample& a, const ntp::Sample& b) { return a.Receive.Before(b.Receive); });
  const double lo = static_cast<double>(std::max<std::int64_t>(minPoll, ntp::MinIntervalExponent));
  const double hi = static_cast<double>(std::max<std::int64_t>(maxPoll, minPoll));
  // A sample off the line asks for the next one soon, whatever is planned.
  bool soon = false;
  for (const ntp::Sample& s : fresh) {
    const double distance = seconds(s.Delay) / 2 + seconds(s.Dispersion);
    src.poll += src.stats.Add(
        StatSample{s.Receive, seconds(s.Offset), appliedAt(s.Receive), distance, seconds(s.Delay)});
    src.lastFed = s.Receive;
    const LineChangeReport& change = src.stats.LastChange();
    if (change.kind == LineChange::None) continue;
    soon = true;
    if (change.kind == LineChange::Restarted) {
      src.poll = lo;
      // The frequency stays, but no longer as sure: the new line's
      // estimates count as much as a change of that size calls for.
      freq_.skewPPM = std::max(freq_.skewPPM, change.minFreqPPM);
      log_.Debugf("[%s] off its line by %s: history restarted", src.address.c_str(),
                  FormatDur(SaturatingDuration(change.missSeconds)).c_str());
    }
  }
  src.poll = std::clamp(src.poll, lo, hi);
  // Otherwise the next poll, already scheduled (its worker sleeps until
  // then), stays: the new interval counts from the next sample on.
  bool earlier = false;
  {
    ntp::PeerLock lock(*p);
    p->Poll = static_cast<std::int64_t>(std::lround(src.poll));
    if (soon && p->BurstLeft == 0 && !p->LastPoll.IsZero()) {
      const base::Instant planned = p->NextPoll;
      const std::int64_t poll = p->Poll;
      p->Poll = static_cast<std::int64_t>(lo);
      p->scheduleLocked(p->LastPoll, false);
      p->Poll = poll;
      if (p->NextPoll.After(planned)) {
        p->NextPoll = planned;
      } else {
        earlier = p->NextPoll.Before(planned);
      }
    }
  }
  if (earlier) clock_.PollMovedEarlier(*p);
}

void AdaptiveDiscipline::Restart(base::Instant now) {
  if (!started_) return;
  // Every history starts again from the samples after now (the peers'
  // windows hold none from before); the next update's interval is the
  // first one's.
  for (auto& [peer, src] : sources_) src.stats.Clear();
  lastUpdate_ = base::Instant();
  phaseActive_ = false;
  setRate(now, freq_.ppm);
}

void AdaptiveDiscipline::takeSamples(const std::vector<std::shared_ptr<ntp::Peer>>& peers,
                                     const std::vector<ntp::PeerSnapshot>& snapshots, base::Instant now) {
  if (!started_) start(now);
  if (phaseActive_ && !now.Before(phaseUntil_)) {
    phaseActive_ = false;
    setRate(now, freq_.ppm);
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Source& src = sources_[peers[i]];
    if (src.address.empty() && i < snapshots.size()) {
      src.name = snapshots[i].Name;
      src.address = snapshots[i].Address;
    }
    feed(peers[i], src);
  }
  // The histories of peers that left the list (a pool's replaced member).
  for (auto it = sources_.begin(); it != sources_.end();) {
    const bool listed = std::find(peers.begin(), peers.end(), it->first) != peers.end();
    it = listed ? std::next(it) : sources_.erase(it);
  }
}

void AdaptiveDiscipline::Select(const SelectionInput& in, ntp::SelectionScratch&,
                                std::vector<std::size_t>& survivors, std::vector<ntp::Verdict>& verdicts) {
  const base::Instant now = clock_.Now();
  takeSamples(in.peers, in.snapshots, now);
  taken_ = true;
  const double applied = appliedAt(now);
  views_.resize(in.snapshots.size());
  for (std::size_t i = 0; i < in.snapshots.size(); ++i) {
    if (i >= in.peers.size()) {
      views_[i] = SourceView{};
      continue;
    }
    views_[i] = sources_[in.peers[i]].stats.Predict(now, applied);
  }
  JudgeSources(in.snapshots, views_, in.minSources, in.maxDistance, judge_, survivors, verdicts);
  tellJudgement(in.snapshots, verdicts);
}

void AdaptiveDiscipline::tellJudgement(const std::vector<ntp::PeerSnapshot>& snapshots,
                                       const std::vector<ntp::Verdict>& verdicts) {
  std::vector<std::string> wandering;
  std::size_t disagree = 0;
  double steadiest = HUGE_VAL;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    if (views_[i].known && (verdicts[i] == ntp::Verdict::Survivor || verdicts[i] == ntp::Verdict::NotCombined)) {
      steadiest = std::min(steadiest, views_[i].wander);
    }
    if (verdicts[i] == ntp::Verdict::NoMajority) ++disagree;
  }
  // Told once until the source is selected again: a wandering one that is
  // now and then a falseticker instead is not told again each time.
  const bool anyWanders = !toldWandering_.empty() || !judgedNone(verdicts);
  for (std::size_t i = 0; anyWanders && i < verdicts.size(); ++i) {
    const bool selected = verdicts[i] == ntp::Verdict::Survivor || verdicts[i] == ntp::Verdict::NotCombined;
    std::string key = snapshots[i].Name + " " + snapshots[i].Address;
    const bool told = std::find(toldWandering_.begin(), toldWandering_.end(), key) != toldWandering_.end();
    if (verdicts[i] != ntp::Verdict::Wanders) {
      if (told && !selected) wandering.push_back(std::move(key));
      continue;
    }
    wandering.push_back(std::move(key));
    if (told) continue;
    log_.Infof("selection: %s (%s) left out: its samples show its time wandering (%.3g ppm per square root of "
               "an hour, the steady sources %.3g)",
               snapshots[i].Name.c_str(), snapshots[i].Address.c_str(), WanderPPMPerRootHour(views_[i].wander),
               std::isfinite(steadiest) ? WanderPPMPerRootHour(steadiest) : 0.0);
  }
  toldWandering_ = std::move(wandering);
  const bool noMajority = disagree > 0;
  if (noMajority && !toldNoMajority_) {
    log_.Warnf("selection: no majority: %lld sources disagree and nothing in their samples tells which is "
               "right; the frequency is held",
               static_cast<long long>(disagree));
  } else if (!noMajority && toldNoMajority_) {
    log_.Infof("selection: the sources agree again");
  }
  toldNoMajority_ = noMajority;
}

void AdaptiveDiscipline::Tick(const Input& in) {
  const base::Instant now = clock_.Now();
  // A caller that did not select first.
  if (!taken_) takeSamples(in.peers, in.snapshots, now);
  taken_ = false;
  if (in.enough) update(in, now);
}

void AdaptiveDiscipline::update(const Input& in, base::Instant now) {
  // The survivors' sources, and whether any has a sample no update used.
  std::vector<Source*> used;
  bool fresh = false;
  for (const ntp::PeerSnapshot& s : in.survivors) {
    for (std::size_t i = 0; i < in.snapshots.size(); ++i) {
      if (in.snapshots[i].Address != s.Address || in.snapshots[i].Name != s.Name) continue;
      Source& src = sources_[in.peers[i]];
      if (src.stats.Size() == 0) break;
      used.push_back(&src);
      fresh = fresh || newer(src.lastFed, src.lastUsed);
      break;
    }
  }
  if (used.empty() || !fresh) return;

  const ntp::Combined c = ntp::Combine(in.survivors);
  if (!c.OK) return;

  // Inverse-variance means of the survivors' estimates.
  const double applied = appliedAt(now);
  double wo = 0, so = 0, wf = 0, sf = 0;
  bool regression = false;
  for (Source* src : used) {
    src->lastUsed = src->lastFed;
    const SourceEstimate est = src->stats.Estimate(now, applied, freq_.ppm);
    const double w = 1 / (est.offsetSD * est.offsetSD);
    wo += w;
    so += w * est.offset;
    if (est.samples >= 2) {
      regression = true;
      const double v = 1 / (est.skewPPM * est.skewPPM);
      wf += v;
      sf += v * est.freqPPM;
    }
  }
  const double offset = so / wo;
  const double offsetSD = std::sqrt(1 / wo);

  const std::int64_t update = clock_.CountUpdate(SaturatingDuration(offset));
  const double interval = lastUpdate_.IsZero()
                              ? std::ldexp(1.0, static_cast<int>(settings_.minPoll))
                              : std::max(seconds(now - lastUpdate_), 1.0);
  lastUpdate_ = now;
  track_.Note(now, offset);
  appliedAfterUpdate_ = appliedAt(now);

  // The step rule reads the combined best samples, as the classic loop does.
  const StepOutcome step = clock_.StepIfDue(c.Offset, update);
  if (step != StepOutcome::NotDue) {
    if (phaseActive_) {
      phaseActive_ = false;
      setRate(now, freq_.ppm);
    }
    // The histories stay: in their frame a step is one more correction.
    if (step == StepOutcome::Stepped) applied_ += seconds(c.Offset);
    return;
  }

  // A frequency this uncertain (samples of an initial burst, seconds apart
  // on a noisy path) would only throw the clock about.
  const double skew = regression ? std::sqrt(1 / wf) : kUnknownSkewPPM;
  if (skew < kMaxUpdateSkewPPM) freq_ = BlendFrequency(freq_, sf / wf, skew);
  lastFreqEstimatePPM_ = regression ? sf / wf : freq_.ppm;
  lastSkewPPM_ = skew;
  Correction k = SplitCorrection(offset, offsetSD, freq_.ppm, interval,
                                 settings_.corrTimeRatio, settings_.maxSlewRate);
  freq_.ppm = k.freqPPM;
  // The phase rate ends on a tick: whole seconds, the rate scaled to match.
  if (k.seconds > 0) {
    const double ticks = std::ceil(k.seconds - 1e-9);
    k.phasePPM = k.phasePPM * k.seconds / ticks;
    k.seconds = ticks;
  }
  setRate(now, k.freqPPM + k.phasePPM);
  clock_.HoldFrequencyPPM(k.freqPPM);
  clock_.SaveDriftOnUpdate();
  phaseActive_ = k.seconds > 0;
  // The tick k.seconds from now ends it (NextWake).
  if (phaseActive_) phaseUntil_ = now + SaturatingDuration(k.seconds);

  const auto magnitude = clock::absDuration(SaturatingDuration(offset));
  if (magnitude >= kLogSlewFrom) {
    log_.Infof("slewing clock offset=%s jitter=%s survivors=%lld",
               FormatDur(SaturatingDuration(offset)).c_str(),
               FormatDur(c.Jitter).c_str(), static_cast<long long>(in.survivors.size()));
    clock_.RequestRTCSync();
  }
}

void AdaptiveDiscipline::Fill(base::Instant now, Report& r) const {
  track_.FillInto(r);
  r.freqPPM = freq_.ppm;
  r.skewPPM = freq_.skewPPM;
  r.residualFreqPPM = lastSkewPPM_ < kUnknownSkewPPM ? lastFreqEstimatePPM_ - freq_.ppm : 0;
  r.knownSkew = track_.updates > 0;
  // The last update's offset, grown by the frequency since and less the
  // corrections made since.
  r.knownOffsetNow = track_.updates > 0;
  r.offsetNow = r.knownOffsetNow ? track_.lastOffset + freq_.ppm / kPPM * seconds(now - track_.last) -
                                       (appliedAt(now) - appliedAfterUpdate_)
                                 : 0;
  r.sources.resize(sources_.size());
  std::size_t i = 0;
  for (const auto& [peer, src] : sources_) {
    SourceReport& o = r.sources[i++];
    o = SourceReport{};
    o.name = src.name;
    o.address = src.address;
    const SourceEstimate est = src.stats.Estimate(now, appliedAt(now), freq_.ppm);
    o.samples = est.samples;
    o.runs = src.stats.Runs();
    o.spanSeconds = src.stats.SpanSeconds();
    o.offset = est.offset;
    o.offsetSD = est.offsetSD;
    o.freqPPM = est.freqPPM;
    o.skewPPM = est.skewPPM;
  }
}

}  // namespace horolin::discipline
