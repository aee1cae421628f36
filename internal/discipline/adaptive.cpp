#include "internal/discipline/adaptive.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "internal/clock/adjuster.h"

namespace horolin::discipline {

namespace {

constexpr double kNanos = 1e9;
constexpr double kPPM = 1e6;
// The frequency correction stays within the classic loop's bound; only the
// phase rate on top of it may take the total beyond, up to the adjuster's
// own bound, where maxslewrate allows.
constexpr double kMaxFreqPPM = clock::kMaxFrequencyPPM;
// Floors that keep the weights and ratios finite.
constexpr double kMinDistance = 1e-6;  // 1 us
constexpr double kMinSkewPPM = 1e-3;
constexpr double kMinOffsetSD = 1e-7;  // 100 ns
constexpr double kTick = 1;            // seconds
// A history shorter than its target lowers the poll this many times faster
// than a longer one raises it: on a quiet path the wander of the clock's
// frequency, not the noise, limits how long the line holds, and only
// shorter polls give the fit its samples back.
constexpr double kPollFallGain = 32;

double seconds(base::Duration d) { return static_cast<double>(d) / kNanos; }

// The samples as points of the uncorrected clock's line, t in seconds from
// the newest. Weights from the samples' distances: the nearest sample
// counts fully, others by how far they lie beyond it in units of the
// typical excess, so a reply held up in a queue hardly counts at all.
// nearest, when given, receives the smallest distance.
std::vector<FitPoint> fitPoints(const std::deque<StatSample>& samples, double* nearest = nullptr) {
  std::vector<FitPoint> pts;
  if (samples.empty()) return pts;
  double dmin = 0;
  double dsum = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double d = std::max(samples[i].distance, kMinDistance);
    dmin = i == 0 ? d : std::min(dmin, d);
    dsum += d;
  }
  double spread = dsum / static_cast<double>(samples.size()) - dmin;
  if (spread > dmin || spread <= 0) spread = dmin;
  const base::Instant origin = samples.back().at;
  pts.reserve(samples.size());
  for (const StatSample& x : samples) {
    const double f = 1 + (std::max(x.distance, kMinDistance) - dmin) / spread;
    pts.push_back(FitPoint{seconds(x.at - origin), x.offset + x.applied, 1 / (f * f)});
  }
  if (nearest != nullptr) *nearest = dmin;
  return pts;
}

}  // namespace

bool DelayOutlier(double distance, const std::deque<double>& recent) {
  if (recent.size() < kMinDelaySamples) return false;
  const double least = *std::min_element(recent.begin(), recent.end());
  std::vector<double> excess;
  excess.reserve(recent.size());
  for (const double d : recent) excess.push_back(d - least);
  const auto mid = excess.begin() + static_cast<std::ptrdiff_t>(excess.size() / 2);
  std::nth_element(excess.begin(), mid, excess.end());
  const double spread = std::max(*mid, kMinDistance);
  return std::max(distance, kMinDistance) - least > kDelayDevRatio * spread;
}

double SourceStats::Add(const StatSample& s) {
  change_ = LineChangeReport{};
  if (rejects_ < kMaxDelayRejects && DelayOutlier(s.distance, recent_)) {
    ++rejects_;
    return 0;
  }
  rejects_ = 0;
  recent_.push_back(std::max(s.distance, kMinDistance));
  if (recent_.size() > kDelayWindow) recent_.pop_front();

  if (suspect_) {
    const Suspicion sus = std::move(*suspect_);
    suspect_.reset();
    const Miss now = scaled(miss(s, sus.samples, sus.fit));
    if (std::fabs(now.z) > kSuspectZ && (now.z > 0) == (sus.z > 0)) {
      change_.z = now.z;
      // Back to before the suspected one, which starts the history again.
      samples_ = sus.samples;
      fit_ = sus.fit;
      if (!record_.empty() && record_.back().at == sus.sample.at) record_.pop_back();
      const Miss first = miss(sus.sample);
      restart({sus.sample, s}, first);
      return PollAdjust(std::fabs(now.seconds), std::max(s.distance, kMinDistance),
                        static_cast<double>(samples_.size()), kPollTarget);
    }
    // Back on the line: the suspected one was the noise's.
  }

  const bool predicted = fit_.OK || !samples_.empty();
  double error = 0;
  if (predicted) {
    const base::Instant origin = samples_.back().at;
    const double t = seconds(s.at - origin);
    const double y = s.offset + s.applied;
    const double expect = fit_.OK ? fit_.At(t) : samples_.back().offset + samples_.back().applied;
    error = std::fabs(y - expect);
  }
  const Miss m = judge(s);
  change_.z = m.z;
  if (std::fabs(m.z) > kChangeZ) {
    restart({s}, m);
  } else {
    if (std::fabs(m.z) > kSuspectZ) {
      suspect_ = Suspicion{s, m.z, samples_, fit_};
      change_.kind = LineChange::Suspected;
    }
    take(s);
  }
  if (!predicted) return 0;
  return PollAdjust(error, std::max(s.distance, kMinDistance), static_cast<double>(samples_.size()),
                    kPollTarget);
}

SourceStats::Miss SourceStats::miss(const StatSample& s, const std::deque<StatSample>& samples,
                                    const LineFit& fit) const {
  Miss m;
  if (!fit.OK || samples.size() < kMinFitSamples || !noise_.OK) return m;
  double dmin = 0;
  const std::vector<FitPoint> pts = fitPoints(samples, &dmin);
  const base::Instant origin = samples.back().at;
  const double t = seconds(s.at - origin);
  m.seconds = s.offset + s.applied - fit.At(t);
  // The sample's own weight as fitPoints would give it beside the history.
  double dsum = 0;
  for (const StatSample& x : samples) dsum += std::max(x.distance, kMinDistance);
  double spread = dsum / static_cast<double>(samples.size()) - dmin;
  if (spread > dmin || spread <= 0) spread = dmin;
  const double f = 1 + std::max(std::max(s.distance, kMinDistance) - dmin, 0.0) / spread;
  const double variance = PredictionVariance(pts, t, noise_) + noise_.variance * f * f;
  const double sd = std::max(std::sqrt(std::max(variance, 0.0)), kMinDistance);
  m.z = m.seconds / sd;
  return m;
}

SourceStats::Miss SourceStats::scaled(Miss m) const {
  if (m.z == 0) return m;
  if (misses_.size() < kMinMissRecord) {
    m.z = 0;
    return m;
  }
  std::vector<double> sorted(misses_.begin(), misses_.end());
  const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), mid, sorted.end());
  // The median of |z| for a normal spread.
  constexpr double kNormalMedian = 0.6745;
  m.z /= std::max(*mid / kNormalMedian, 1.0);
  return m;
}

SourceStats::Miss SourceStats::judge(const StatSample& s) {
  const Miss raw = miss(s);
  const Miss m = scaled(raw);
  if (raw.z != 0) {
    misses_.push_back(std::fabs(raw.z));
    if (misses_.size() > kMissRecord) misses_.pop_front();
  }
  return m;
}

void SourceStats::take(const StatSample& s) {
  samples_.push_back(s);
  if (samples_.size() > kMaxStatSamples) samples_.pop_front();
  record_.push_back(s);
  if (record_.size() > kNoiseRecordSamples) record_.pop_front();

  // The history reaches back no further than the measured noise and wander
  // make worth it: with samples far apart on a quiet path the frequency's
  // wander between them outweighs what more samples average away. The line
  // is judged where it is read, about half the last interval ahead.
  const std::vector<FitPoint> all = fitPoints(record_);
  noise_ = MeasurePhaseNoise(all);
  if (noise_.OK) {
    const double ahead = all.size() >= 2 ? -all[all.size() - 2].t / 2 : 0;
    const std::span<const FitPoint> newest = std::span(all).last(std::min(all.size(), kMaxStatSamples));
    const std::size_t keep = BestSpan(newest, ahead, noise_, kMinFitSamples);
    while (samples_.size() > keep) samples_.pop_front();
  }

  double dmin = 0;
  const std::vector<FitPoint> pts = fitPoints(samples_, &dmin);
  // Two points have no residuals to tell their noise: the measured noise,
  // where there is one, else the nearest distance.
  const double prior = noise_.OK && noise_.variance > 0 ? noise_.variance : dmin * dmin;
  const BestFit best = FitBest(pts, kMinFitSamples, prior);
  for (std::size_t i = 0; i < best.dropped; ++i) samples_.pop_front();
  fit_ = best.fit;
}

void SourceStats::restart(std::initializer_list<StatSample> from, const Miss& first) {
  const base::Instant before = samples_.back().at;
  change_.kind = LineChange::Restarted;
  change_.missSeconds = first.seconds;
  const double gap = seconds(from.begin()->at - before);
  change_.minFreqPPM = gap > 0 ? std::fabs(first.seconds) / gap * kPPM : 0;
  samples_.clear();
  fit_ = LineFit{};
  // The noise record keeps them all: the deviations about the change
  // stand far out and are left out of the noise (MeasurePhaseNoise).
  for (const StatSample& x : from) take(x);
}
SourceEstimate SourceStats::Estimate(base::Instant now, double applied, double fallbackPPM) const {
  SourceEstimate e;
  if (samples_.empty()) return e;
  const StatSample& last = samples_.back();
  const double t = seconds(now - last.at);
  if (!fit_.OK) {
    e.samples = 1;
    e.offset = last.offset + last.applied + fallbackPPM / kPPM * t - applied;
    e.offsetSD = std::max(last.distance, kMinOffsetSD);
    e.freqPPM = fallbackPPM;
    e.skewPPM = kUnknownSkewPPM;
    return e;
  }
  e.samples = fit_.N;
  e.offset = fit_.At(t) - applied;
  e.offsetSD = std::max(fit_.SDAt(t), kMinOffsetSD);
  e.freqPPM = fit_.Slope * kPPM;
  e.skewPPM = std::max(fit_.SlopeSD * kPPM, kMinSkewPPM);
  return e;
}

SourceView SourceStats::Predict(base::Instant now, double applied) const {
  SourceView v;
  if (!fit_.OK || !noise_.OK || samples_.empty()) return v;
  // The weights the noise was measured with, over the samples the line
  // rests on (the newest of the record).
  const std::vector<FitPoint> all = fitPoints(record_);
  const std::span<const FitPoint> pts = std::span(all).last(std::min(all.size(), samples_.size()));
  double nearest = HUGE_VAL;
  for (const StatSample& x : samples_) nearest = std::min(nearest, x.delay / 2);
  const double t = seconds(now - samples_.back().at);
  const double var = PredictionVariance(pts, t, noise_);
  if (!std::isfinite(var)) return v;
  v.known = true;
  v.offset = fit_.At(t) - applied;
  v.sd = std::sqrt(std::max(var, 0.0));
  v.nearest = nearest;
  v.wander = noise_.wander;
  return v;
}

int SourceStats::Runs() const {
  if (!fit_.OK) return 0;
  const base::Instant origin = samples_.back().at;
  std::vector<double> residuals;
  residuals.reserve(samples_.size());
  for (const StatSample& x : samples_) {
    residuals.push_back(x.offset + x.applied - fit_.At(seconds(x.at - origin)));
  }
  return CountRuns(residuals);
}

double SourceStats::SpanSeconds() const {
  return samples_.empty() ? 0 : seconds(samples_.back().at - samples_.front().at);
}

void SourceStats::Clear() {
  samples_.clear();
  fit_ = LineFit{};
  noise_ = PhaseNoise{};
  record_.clear();
  recent_.clear();
  rejects_ = 0;
  suspect_.reset();
  misses_.clear();
  change_ = LineChangeReport{};
}

double PollAdjust(double predictionError, double distance, double samples, double target) {
  if (predictionError > distance) return -std::log2(predictionError / distance);
  double adj = (samples / target - 1) / target;
  if (samples < target) adj *= kPollFallGain;
  return adj;
}

FreqState BlendFrequency(FreqState current, double estimatePPM, double estimateSkewPPM) {
  const double oldSkew = std::max(current.skewPPM, kMinSkewPPM);
  const double newSkew = std::max(estimateSkewPPM, kMinSkewPPM);
  const double wOld = 1 / (oldSkew * oldSkew);
  const double wNew = 3 / (newSkew * newSkew);
  const double sum = wOld + wNew;
  FreqState out;
  out.ppm = (current.ppm * wOld + estimatePPM * wNew) / sum;
  const double d1 = current.ppm - out.ppm;
  const double d2 = estimatePPM - out.ppm;
  out.skewPPM = std::sqrt((d1 * d1 * wOld + d2 * d2 * wNew) / sum) + (oldSkew * wOld + newSkew * wNew) / sum;
  return out;
}

double MaxRatePPM(double maxSlewRate) {
  if (!(maxSlewRate > 0)) return kMaxFreqPPM;
  return std::min(maxSlewRate, clock::kMaxRatePPM);
}

double ClampCorrTimeRatio(double ratio) {
  if (!(ratio > 0)) return 1;
  return std::clamp(ratio, kMinCorrTimeRatio, kMaxCorrTimeRatio);
}

base::Duration SaturatingDuration(double seconds) {
  // The largest double below 2^63 ns, and its negative.
  constexpr double kLimit = 9223372036854774784.0;
  const double ns = seconds * kNanos;
  if (std::isnan(ns)) return 0;
  if (ns >= kLimit) return static_cast<base::Duration>(kLimit);
  if (ns <= -kLimit) return static_cast<base::Duration>(-kLimit);
  return static_cast<base::Duration>(ns);
}

Correction SplitCorrection(double offset, double offsetSD, double freqPPM, double interval,
                           double corrTimeRatio, double maxRate) {
  maxRate = MaxRatePPM(maxRate);
  corrTimeRatio = ClampCorrTimeRatio(corrTimeRatio);
  Correction c;
  const double maxFreq = std::min(maxRate, kMaxFreqPPM);
  c.freqPPM = std::clamp(freqPPM, -maxFreq, maxFreq);
  if (offset == 0) return c;
  const double sd = std::max(offsetSD, kMinOffsetSD);
  // An offset far inside its uncertainty would take ages (3e19 s for 1e-12 s
  // at a 64 s interval); past the bound it is as good as no correction.
  double seconds = std::clamp(corrTimeRatio * interval * sd / (2 * std::fabs(offset)), kTick, kMaxPhaseSeconds);
  double rate = offset / seconds * kPPM;
  const double hi = maxRate - c.freqPPM;
  const double lo = -maxRate - c.freqPPM;
  if (rate > hi || rate < lo) {
    rate = std::clamp(rate, lo, hi);
    if (rate == 0) return c;  // the frequency alone uses the whole range
    // At a rate squeezed near zero (the frequency on its rail) the offset
    // would take ages: the phase corrects what it can within the bound.
    seconds = std::min(offset / rate * kPPM, kMaxPhaseSeconds);
  }
  c.phasePPM = rate;
  c.seconds = seconds;
  return c;
}

}  // namespace horolin::discipline
