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
  if (rejects_ < kMaxDelayRejects && DelayOutlier(s.distance, recent_)) {
    ++rejects_;
    return 0;
  }
  rejects_ = 0;
  recent_.push_back(std::max(s.distance, kMinDistance));
  if (recent_.size() > kDelayWindow) recent_.pop_front();

  double adjust = 0;
  const bool predicted = fit_.OK || !samples_.empty();
  double error = 0;
  if (predicted) {
    const base::Instant origin = samples_.back().at;
    const double t = seconds(s.at - origin);
    const double y = s.offset + s.applied;
    const double expect = fit_.OK ? fit_.At(t) : samples_.back().offset + samples_.back().applied;
    error = std::fabs(y - expect);
  }
  samples_.push_back(s);
  if (samples_.size() > kMaxStatSamples) samples_.pop_front();
  record_.push_back(s);
  if (record_.size() > kNoiseRecordSamples) record_.pop_front();

  // The history reaches back no further than the measured noise and wander
  // make worth it: with samples far apart on a quiet path the frequency's
  // wander between them outweighs what more samples average away. The line
  // is judged where it is read, about half the last interval ahead.
  const std::vector<FitPoint> all = fitPoints(record_);
  const PhaseNoise noise = MeasurePhaseNoise(all);
  noise_ = noise;
  if (noise.OK) {
    const double ahead = all.size() >= 2 ? -all[all.size() - 2].t / 2 : 0;
    const std::span<const FitPoint> newest = std::span(all).last(std::min(all.size(), kMaxStatSamples));
    const std::size_t keep = BestSpan(newest, ahead, noise, kMinFitSamples);
    while (samples_.size() > keep) samples_.pop_front();
  }

  double dmin = 0;
  const std::vector<FitPoint> pts = fitPoints(samples_, &dmin);
  const BestFit best = FitBest(pts, kMinFitSamples, dmin * dmin);
  for (std::size_t i = 0; i < best.dropped; ++i) samples_.pop_front();
  fit_ = best.fit;

  if (predicted) {
    adjust = PollAdjust(error, std::max(s.distance, kMinDistance),
                        static_cast<double>(samples_.size()), kPollTarget);
  }
  return adjust;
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
