// The classic discipline turns the combined best samples into at most one
// action (step, slew and trim, or trim only) with fixed gains. Three rules
// keep it sound, with the step rule's own (the engine's):
//  - a measurement acts once: a tick acts only when some survivor's best
//    sample is newer than the newest one the previous update used, since the
//    filters change only when a reply arrives, not every second;
//  - a step empties every peer's sample window (the engine's step rule), for
//    the offsets measured before it are wrong by the step;
//  - a slew is given time to work: the frequency is set first, the slew
//    rides on it, and the adjuster (maintained by the engine's tick) carries
//    the slew to the end of its offset and then keeps the frequency right on
//    average.
#include <algorithm>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/clock/adjuster.h"
#include "internal/discipline/discipline.h"
#include "internal/discipline/tracking.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::discipline {

namespace {

constexpr base::Duration kTrimOnlyBelow = 500 * base::Microsecond;
constexpr double kNanosPerSecond = 1e9;
constexpr double kGain = 0.1;
constexpr double kGainScale = 0.015625;  // 1/64
constexpr double kMaxFreqStepPPM = 5;

// a is a newer arrival than b; a zero b is older than everything.
bool newer(const base::Instant& a, const base::Instant& b) {
  if (a.IsZero()) return false;
  return b.IsZero() || a.After(b);
}

class ClassicDiscipline final : public Discipline {
 public:
  ClassicDiscipline(const Settings& s, Clock& clock, logging::Logger& log)
      : settings_(s), clock_(clock), log_(log) {}
  void Tick(const Input& in) override;
  void Fill(base::Instant now, Report& r) const override;

 private:
  const Settings settings_;
  Clock& clock_;
  logging::Logger& log_;
  // The newest best-sample arrival the last update used: a measurement
  // acts on the clock once.
  base::Instant lastUsedSample_;
  // For reports: the updates, and the filters' figures of the survivors
  // the last update combined.
  Tracking track_;
  std::vector<ntp::PeerSnapshot> lastSurvivors_;
};

void ClassicDiscipline::Tick(const Input& in) {
  if (!in.enough) return;
  const std::vector<ntp::PeerSnapshot>& survivors = in.survivors;
  base::Instant newest;
  for (const auto& s : survivors) {
    if (newer(s.BestReceived, newest)) newest = s.BestReceived;
  }
  if (!newer(newest, lastUsedSample_)) return;  // nothing measured since the last update

  const ntp::Combined c = ntp::Combine(survivors);
  if (!c.OK) return;

  const std::int64_t update = clock_.CountUpdate(c.Offset);
  lastUsedSample_ = newest;
  track_.Note(in.now, base::Seconds(c.Offset));
  lastSurvivors_ = survivors;

  const base::Duration offset = c.Offset;
  const base::Duration magnitude = clock::absDuration(offset);

  // This update replaces a slew still in force: the frequency setting ends
  // it, and so does a step.
  if (clock_.StepIfDue(offset, update) != StepOutcome::NotDue) return;

  if (magnitude < kTrimOnlyBelow) {
    clock_.SetFrequencyPPM(ClassicFrequency(clock_.FrequencyPPM(), offset, settings_.maxSlewRate));
    clock_.SaveDriftOnUpdate();
    return;
  }

  log_.Infof("slewing clock offset=%s jitter=%s survivors=%lld", FormatDur(offset).c_str(),
             FormatDur(c.Jitter).c_str(), static_cast<long long>(survivors.size()));
  // The frequency first: the slew then rides on it until the offset is
  // removed.
  clock_.SetFrequencyPPM(ClassicFrequency(clock_.FrequencyPPM(), offset, settings_.maxSlewRate));
  clock_.SaveDriftOnUpdate();
  if (auto st = clock_.Slew(offset, settings_.maxSlewRate); !st) {
    log_.Warnf("slew failed: %s", st.error().c_str());
  }
  clock_.RequestRTCSync();
}

void ClassicDiscipline::Fill(base::Instant, Report& r) const {
  track_.FillInto(r);
  r.freqPPM = clock_.FrequencyPPM();
  r.sources.resize(lastSurvivors_.size());
  for (std::size_t i = 0; i < lastSurvivors_.size(); ++i) {
    const ntp::PeerSnapshot& s = lastSurvivors_[i];
    SourceReport& o = r.sources[i];
    o = SourceReport{};
    o.name = s.Name;
    o.address = s.Address;
    o.samples = static_cast<int>(s.Samples);
    o.offset = base::Seconds(s.Offset);
    o.delay = base::Seconds(s.Delay);
    o.jitter = base::Seconds(s.Jitter);
  }
}

}  // namespace

std::unique_ptr<Discipline> NewClassic(const Settings& s, Clock& clock, logging::Logger& log) {
  return std::make_unique<ClassicDiscipline>(s, clock, log);
}

double ClassicFrequency(double currentPPM, base::Duration offset, double maxSlewRate) {
  double delta = ((static_cast<double>(offset) / kNanosPerSecond) * kGain) * 1e6 * kGainScale;
  if (delta > kMaxFreqStepPPM) delta = kMaxFreqStepPPM;
  if (delta < -kMaxFreqStepPPM) delta = -kMaxFreqStepPPM;
  double f = currentPPM + delta;
  // A bound that is not positive means the adjuster's own, as it does for
  // a slew: -5 would otherwise drive a perfect clock to +5 ppm.
  if (!(maxSlewRate > 0)) maxSlewRate = clock::kMaxFrequencyPPM;
  if (f > maxSlewRate) f = maxSlewRate;
  if (f < -maxSlewRate) f = -maxSlewRate;
  return f;
}

std::string FormatDur(base::Duration d) {
  const char* sign = d < 0 ? "-" : "";
  // The magnitude as unsigned, so that the most negative Duration has one.
  const std::uint64_t m = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  if (m >= 1000000000ULL) {
    const double v = static_cast<double>(m / 1000000000ULL) +
                     static_cast<double>(m % 1000000000ULL) / 1e9;
    return base::Sprintf("%s%.3fs", sign, v);
  }
  if (m < 1000000ULL) return base::Sprintf("%s%.3fus", sign, static_cast<double>(m) / 1000.0);
  return base::Sprintf("%s%.3fms", sign, static_cast<double>(m) / 1e6);
}

}  // namespace horolin::discipline
