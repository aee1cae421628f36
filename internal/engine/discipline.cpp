// Clock discipline: once a second the tick reads and selects the peers,
// writes the status table every 30 s of wall time and hands the selection
// to the configured discipline (discipline.h), which makes at most one
// update of the clock. The step rule, the hardware-clock requests and the
// drift saves are the engine's, shared by both disciplines.
//
// The classic discipline, here, turns the combined best samples into at most
// one action (step, slew and trim, or trim only) with fixed gains. Four
// rules keep it sound:
//  - a measurement acts once: a tick acts only when some survivor's best
//    sample is newer than the newest one the previous update used, since the
//    filters change only when a reply arrives, not every second;
//  - a step empties every peer's sample window, for the offsets measured
//    before it are wrong by the step;
//  - a step never sets the clock before the build's release date (or the
//    engine's stepFloor): no source that asks for that can be right;
//  - a slew is given time to work: the frequency is set first, the slew
//    rides on it, and the adjuster (called every tick) carries the slew to
//    the end of its offset and then keeps the frequency right on average.
#include <algorithm>
#include <cmath>

#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/engine/discipline.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::engine {

namespace {

constexpr std::int64_t kStatusEverySeconds = 30;
constexpr base::Duration kTrimOnlyBelow = 500 * base::Microsecond;
constexpr double kNanosPerSecond = 1e9;
constexpr double kGain = 0.1;
constexpr double kGainScale = 0.015625;  // 1/64
constexpr double kMaxFreqStepPPM = 5;
constexpr std::int64_t kDriftSaveMask = 15;  // every 16th update
constexpr base::Duration kRTCSyncEvery = 660 * base::Second;
constexpr std::int64_t kMinShownPoll = 4;
constexpr std::int64_t kMaxShownPoll = 17;
constexpr base::Duration kTickPeriod = 1 * base::Second;

// a is a newer arrival than b; a zero b is older than everything.
bool newer(const base::Instant& a, const base::Instant& b) {
  if (a.IsZero()) return false;
  return b.IsZero() || a.After(b);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void Engine::disciplineTick() {
  std::lock_guard tick(tickMu_);
  if (stopped_) return;
  TickLists& lists = *tickLists_;
  {
    std::lock_guard lock(mu_);
    // Copied only when it changed: the copy holds every peer it lists, so
    // an equal list is made of the same peers.
    if (lists.peers != peers_) lists.peers = peers_;
  }
  const std::vector<std::shared_ptr<ntp::Peer>>& peers = lists.peers;
  const config::Config& cfg = *cfg_;

  // Whatever else this tick does: the slew in force goes on or ends, and
  // the frequency correction holds on average.
  if (auto st = clock_->Maintain(kTickPeriod); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
  }
  saveDriftIfDue();

  std::vector<ntp::PeerSnapshot>& snapshots = lists.snapshots;
  snapshots.resize(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) peers[i]->SnapshotInto(snapshots[i]);
  ntp::SelectSurvivors(snapshots, cfg.MinSources, cfg.MaxDistance, lists.scratch,
                       lists.survivorIndex);
  std::vector<ntp::PeerSnapshot>& survivors = lists.survivors;
  survivors.resize(lists.survivorIndex.size());
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    survivors[i] = snapshots[lists.survivorIndex[i]];
  }
  const StatusPublisher publisher(*this, snapshots, survivors);  // as the tick ends

  const base::Instant now = time_->Now();
  const bool statusTick = floorDiv(now.UnixNanos(), base::Second) % kStatusEverySeconds == 0;
  if (statusTick) logStatus(snapshots, survivors);

  const auto nSurvivors = static_cast<std::int64_t>(survivors.size());
  if (nSurvivors < cfg.MinSources) {
    // Said when the shortage begins and then only beside each status table:
    // a machine without network would otherwise log it every second.
    if (!tooFewSurvivors_ || statusTick) {
      log_->Debugf("not enough survivors (%lld < %lld)", static_cast<long long>(nSurvivors),
                   static_cast<long long>(cfg.MinSources));
    }
    tooFewSurvivors_ = true;
  } else {
    tooFewSurvivors_ = false;
  }
  discipline_->Tick(DisciplineInput{peers, snapshots, survivors, !tooFewSurvivors_});
}

class ClassicDiscipline final : public Discipline {
 public:
  explicit ClassicDiscipline(Engine& e) : e_(e) {}
  void Tick(const DisciplineInput& in) override;

 private:
  Engine& e_;
  // The newest best-sample arrival the last update used: a measurement
  // acts on the clock once.
  base::Instant lastUsedSample_;
};

std::unique_ptr<Discipline> NewClassicDiscipline(Engine& e) {
  return std::make_unique<ClassicDiscipline>(e);
}

void ClassicDiscipline::Tick(const DisciplineInput& in) {
  if (!in.enough) return;
  const std::vector<ntp::PeerSnapshot>& survivors = in.survivors;
  const config::Config& cfg = *e_.cfg_;
  base::Instant newest;
  for (const auto& s : survivors) {
    if (newer(s.BestReceived, newest)) newest = s.BestReceived;
  }
  if (!newer(newest, lastUsedSample_)) return;  // nothing measured since the last update

  const ntp::Combined c = ntp::Combine(survivors);
  if (!c.OK) return;

  const std::int64_t update = e_.countUpdate(c.Offset);
  lastUsedSample_ = newest;

  const base::Duration offset = c.Offset;
  const base::Duration magnitude = clock::absDuration(offset);

  // This update replaces a slew still in force: the frequency setting ends
  // it, and so does a step.
  if (e_.stepIfDue(offset, update) != Engine::StepOutcome::NotDue) return;

  if (magnitude < kTrimOnlyBelow) {
    e_.adjustFrequency(offset);
    return;
  }

  e_.log_->Infof("slewing clock offset=%s jitter=%s survivors=%lld", formatDur(offset).c_str(),
                 formatDur(c.Jitter).c_str(), static_cast<long long>(survivors.size()));
  // The frequency first: the slew then rides on it until the offset is
  // removed.
  e_.adjustFrequency(offset);
  if (auto st = e_.clock_->Slew(offset, cfg.MaxSlewRate); !st) {
    e_.log_->Warnf("slew failed: %s", st.error().c_str());
  }
  e_.requestRTCSync();
}

std::int64_t Engine::countUpdate(base::Duration offset) {
  std::lock_guard lock(mu_);
  lastOffset_ = offset;
  return ++updates_;
}

Engine::StepOutcome Engine::stepIfDue(base::Duration offset, std::int64_t update) {
  const std::int64_t limit = cfg_->MakeStep.Limit;
  const double threshold = cfg_->MakeStep.Threshold;
  const auto thresholdNs = static_cast<std::int64_t>(threshold * kNanosPerSecond);
  if (!(thresholdNs < clock::absDuration(offset) && (limit < 0 || update <= limit))) {
    return StepOutcome::NotDue;
  }
  // No clock running this build can rightly read earlier than its release.
  const base::Instant target = time_->Now().WallOnly() + offset;
  if (target.Before(stepFloor_)) {
    log_->Warnf("not stepping clock by %s: it would read %s, before this build's release date %s",
                formatDur(offset).c_str(), base::FormatRFC3339(base::ToUTC(target)).c_str(),
                base::FormatRFC3339(base::ToUTC(stepFloor_)).c_str());
    return StepOutcome::Refused;
  }
  log_->Warnf("stepping clock by %s (update %lld, limit %lld, threshold %.3fs)",
              formatDur(offset).c_str(), static_cast<long long>(update),
              static_cast<long long>(limit), threshold);
  if (auto st = clock_->Step(offset); !st) {
    log_->Errorf("step clock failed: %s", st.error().c_str());
    return StepOutcome::Failed;
  }
  ++steps_;
  // Every sample so far was measured against the clock before the step,
  // and so is every reply still on its way.
  const base::Instant stepped = time_->Now();
  for (const auto& p : snapshotPeers()) p->ClearSamples(stepped);
  return StepOutcome::Stepped;
}

void Engine::requestRTCSync() {
  if (!cfg_->RTCSync) return;
  bool due = false;
  const base::Instant t = time_->Now();
  {
    std::lock_guard lock(mu_);
    if (lastRTCSync_.IsZero() || t - lastRTCSync_ > kRTCSyncEvery) {
      due = true;
      lastRTCSync_ = t;
    }
  }
  if (due) {
    if (auto st = clock_->SyncRTC(); !st) {
      log_->Debugf("rtcsync: %s", st.error().c_str());
    } else {
      log_->Debugf("rtcsync: hardware clock sync requested");
    }
  }
}

void Engine::setFrequencyLocked(double ppm) {
  clockAdjusted_ = true;
  if (auto st = clock_->SetFrequencyPPM(ppm); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
  }
}

void Engine::setRateLocked(double ppm, double limitPPM) {
  clockAdjusted_ = true;
  if (auto st = clock_->SetRatePPM(ppm, limitPPM); !st) {
    log_->Debugf("set frequency ppm: %s", st.error().c_str());
  }
}

void Engine::saveDriftOn16thUpdateLocked() {
  if ((updates_ & kDriftSaveMask) == 0) startDriftSaveLocked();
}

void Engine::adjustFrequency(base::Duration offset) {
  std::lock_guard lock(mu_);
  double delta = ((static_cast<double>(offset) / kNanosPerSecond) * kGain) * 1e6 * kGainScale;
  if (delta > kMaxFreqStepPPM) delta = kMaxFreqStepPPM;
  if (delta < -kMaxFreqStepPPM) delta = -kMaxFreqStepPPM;
  freqPPM_ += delta;
  if (freqPPM_ > cfg_->MaxSlewRate) freqPPM_ = cfg_->MaxSlewRate;
  if (freqPPM_ < -cfg_->MaxSlewRate) freqPPM_ = -cfg_->MaxSlewRate;
  setFrequencyLocked(freqPPM_);
  saveDriftOn16thUpdateLocked();
}

void Engine::logStatus(const std::vector<ntp::PeerSnapshot>& snapshots,
                       const std::vector<ntp::PeerSnapshot>& survivors) {
  std::int64_t updates = 0;
  double freq = 0;
  {
    std::lock_guard lock(mu_);
    updates = updates_;
    freq = freqPPM_;
  }
  log_->Infof("status: updates=%lld freq=%+.3fppm sources=%lld survivors=%lld",
              static_cast<long long>(updates), freq, static_cast<long long>(snapshots.size()),
              static_cast<long long>(survivors.size()));
  for (const auto& s : snapshots) {
    const bool selected = std::any_of(survivors.begin(), survivors.end(), [&](const auto& v) {
      return v.Address == s.Address && v.Name == s.Name;
    });
    const std::int64_t exp = std::clamp(s.Poll, kMinShownPoll, kMaxShownPoll);
    log_->Infof(" %s %-24s %-24s stratum=%-2d reach=%02x offset=%-12s delay=%-12s jitter=%-12s "
                "poll=%llds",
                selected ? "*" : " ", s.Name.c_str(), s.Address.c_str(), static_cast<int>(s.Stratum),
                static_cast<unsigned>(s.Reach), formatDur(s.Offset).c_str(),
                formatDur(s.Delay).c_str(), formatDur(s.Jitter).c_str(),
                static_cast<long long>(std::int64_t{1} << exp));
  }
}

Engine::DisciplineState Engine::disciplineState() {
  std::lock_guard lock(mu_);
  return DisciplineState{updates_, lastOffset_, freqPPM_, lastRTCSync_};
}

}  // namespace horolin::engine
