// The parts of the adaptive discipline that are plain arithmetic: each
// source's sample history with its regression, the poll decision, the
// blending of frequency estimates and the split of one update into a
// frequency and a phase correction.
//
// Units: times and offsets in seconds (double), frequencies in ppm. An
// offset is how far the local clock is behind the source, positive when the
// clock must move forward; a frequency correction is positive when the
// clock must run faster.
//
// The history is kept in a frame free of the discipline's own corrections:
// each sample's offset is stored together with the total correction the
// discipline had applied up to its arrival (steps and the integral of every
// rate it set). Their sum is what the offset would have been with no
// correction at all, a smooth curve whose slope is the frequency correction
// the clock needs, so samples taken before and after any correction (a step
// included) belong to one line.
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <optional>

#include "internal/base/time.h"
#include "internal/discipline/judging.h"
#include "internal/discipline/regression.h"

namespace horolin::discipline {

// One measurement as the history keeps it.
struct StatSample {
  base::Instant at;       // arrival, with a monotonic reading
  double offset = 0;      // as measured
  double applied = 0;     // the discipline's total correction up to `at`
  double distance = 0;    // half the round trip plus the dispersion
  double delay = 0;       // the round trip
};

// What a source's history says about the clock at one moment.
struct SourceEstimate {
  int samples = 0;        // in the fit (1: a single sample, no regression)
  double offset = 0;      // at the moment asked, with the corrections made so far
  double offsetSD = 0;
  double freqPPM = 0;     // the correction that keeps the offset from drifting
  double skewPPM = 0;     // standard error of freqPPM
};

// A history longer than this no longer adds accuracy worth its age.
inline constexpr std::size_t kMaxStatSamples = 64;
// The samples the noise and wander are measured over: reaching back four
// histories, so that at short polls too the spans reach where the wander
// shows.
inline constexpr std::size_t kNoiseRecordSamples = 4 * kMaxStatSamples;
// The runs test never shortens a history below this.
inline constexpr std::size_t kMinFitSamples = 3;
// Number of samples in the history the poll interval aims for.
inline constexpr double kPollTarget = 12;
// The frequency error assumed where nothing is known of it.
inline constexpr double kUnknownSkewPPM = 1000;

// What a sample showed of its source's line (SourceStats::Add).
enum class LineChange {
  None,
  // It lies beyond kSuspectZ of the prediction: it is taken, and the next
  // sample, judged by the line before it, tells whether the line has
  // changed.
  Suspected,
  // The line has changed: the history starts again from the samples after
  // the change.
  Restarted,
};

struct LineChangeReport {
  LineChange kind = LineChange::None;
  // Restarted: how much the frequency changed at least, ppm, if it was the
  // frequency that changed: the first miss over the time since the sample
  // before it.
  double minFreqPPM = 0;
  double missSeconds = 0;  // that miss, s
  // The sample's miss of the prediction in the scaled standard deviations,
  // signed (0 when there was nothing to judge it by).
  double z = 0;
};

// A sample's miss of the prediction is judged in standard deviations of
// the prediction and of its own noise (the history's measured noise and
// wander), scaled by how far the source's recent misses have spread in
// those units: the median of the last kMissRecord, taken as a normal
// spread's and never below one, once kMinMissRecord are in. A path's
// delays, exponential rather than normal, put more of them far out than a
// normal spread would.
inline constexpr std::size_t kMissRecord = 64;
inline constexpr std::size_t kMinMissRecord = 16;
// A miss this far out is more than they explain: the history restarts
// from the sample.
inline constexpr double kChangeZ = 8;
// When one lies this far out and the next as far on the same side of the
// line before the first, the line has changed between the first and the
// sample before it: the history restarts from the two.
inline constexpr double kSuspectZ = 4;

class SourceStats {
 public:
  // Adds s (arrivals in order), fits the history and drops the oldest
  // samples the runs test rejects. Returns the change of the poll exponent
  // this sample calls for (PollAdjust). A sample whose distance stands out
  // from the recent ones (DelayOutlier) does not enter the history and
  // changes nothing, unless kMaxDelayRejects in a row did so before it: the
  // path itself has changed then. Once the noise and wander are measured
  // and the history holds kMinFitSamples, a sample that misses the
  // prediction by more than they explain is suspected or restarts the
  // history (LineChange, LastChange).
  double Add(const StatSample& s);
  // What the last call of Add showed.
  const LineChangeReport& LastChange() const { return change_; }
  // The estimate at now, for a discipline whose total correction so far is
  // applied; fallbackPPM is the frequency assumed for a single sample.
  SourceEstimate Estimate(base::Instant now, double applied, double fallbackPPM) const;
  // The prediction at now that the source is judged by (judging.h): known
  // once the history holds a line and its noise and wander are measured.
  SourceView Predict(base::Instant now, double applied) const;
  std::size_t Size() const { return samples_.size(); }
  // Empties everything, the record of the noise and a suspicion too.
  void Clear();
  // For reports: sign runs of the residuals about the fit (0 without one),
  // and the seconds from the oldest sample to the newest.
  int Runs() const;
  double SpanSeconds() const;

 private:
  std::deque<StatSample> samples_;  // oldest first
  std::deque<StatSample> record_;   // the latest samples taken, whatever the fit kept (kNoiseRecordSamples)
  LineFit fit_;                     // t in seconds from the newest sample's arrival
  PhaseNoise noise_;                // as last measured over record_
  std::deque<double> recent_;       // distances of the latest samples taken, oldest first
  int rejects_ = 0;                 // samples left out in a row
  // A suspected sample, its miss in standard deviations (signed), and the
  // history and line before it was taken, by which the next is judged.
  struct Suspicion {
    StatSample sample;
    double z = 0;
    std::deque<StatSample> samples;
    LineFit fit;
  };
  std::optional<Suspicion> suspect_;
  std::deque<double> misses_;       // the latest |misses| in standard deviations, unscaled
  LineChangeReport change_;

  // The miss of s from the prediction (y less the line), and how many
  // standard deviations of the prediction and of s's own noise that is;
  // zero deviations when nothing is measured to judge by.
  struct Miss {
    double seconds = 0;
    double z = 0;
  };
  Miss miss(const StatSample& s) const { return miss(s, samples_, fit_); }
  Miss miss(const StatSample& s, const std::deque<StatSample>& samples, const LineFit& fit) const;
  // The miss of s judged (z scaled; zero while too few are on record), and
  // its deviation recorded.
  Miss judge(const StatSample& s);
  // m with its z scaled by the record (zero while too few are in).
  Miss scaled(Miss m) const;
  // Takes s into the history: the span the noise and wander allow, the
  // runs test, the fit.
  void take(const StatSample& s);
  // The history begins again with these samples (oldest first), whose
  // first lies after a change.
  void restart(std::initializer_list<StatSample> from, const Miss& first);
};

// The distances DelayOutlier looks back on, and the fewest it judges by.
inline constexpr std::size_t kDelayWindow = 16;
inline constexpr std::size_t kMinDelaySamples = 4;
// How far beyond the recent spread a distance stands out (DelayOutlier):
// far enough that the exponential tail of a path's queueing hardly ever
// reaches it, near enough to catch a reply held up for a millisecond on a
// path whose spread is a tenth of that.
inline constexpr double kDelayDevRatio = 8;
// Samples left out in a row after which the next one is taken whatever its
// distance.
inline constexpr int kMaxDelayRejects = 4;

// A sample's distance stands out when it exceeds the smallest of recent by
// more than kDelayDevRatio times the median excess of recent over that
// smallest: a reply held up in a queue, whose offset is off by up to half
// the hold-up. Nothing stands out against fewer than kMinDelaySamples.
bool DelayOutlier(double distance, const std::deque<double>& recent);

// The change of a source's poll exponent after one sample. When the sample
// misses the prediction by more than its own distance, the source is not
// being tracked: the poll falls by log2(error / distance). Otherwise it
// moves so that the history holds about target samples: up while it holds
// more, down (32 times as fast) while it holds fewer.
double PollAdjust(double predictionError, double distance, double samples, double target);

struct FreqState {
  double ppm = 0;
  double skewPPM = kUnknownSkewPPM;
};

// The running frequency and a new estimate, each weighted by the inverse
// square of its uncertainty (the new one counts three times: it holds the
// latest samples). The uncertainty of the result keeps both the spread
// between the two and their own.
FreqState BlendFrequency(FreqState current, double estimatePPM, double estimateSkewPPM);

// One update's correction: the frequency and, on top of it for a while, a
// phase rate that removes the offset.
struct Correction {
  double freqPPM = 0;   // the frequency correction from now on
  double phasePPM = 0;  // added to it for `seconds`
  double seconds = 0;   // how long the phase rate stays (0: none)
};

// The longest a phase correction lasts: longer than any poll interval
// times any ratio below, and far inside what a Duration holds, so that no
// time the discipline computes can overflow.
inline constexpr double kMaxPhaseSeconds = 1e6;

// The range of corrtimeratio; a positive value outside it gives a WARN at
// start and is taken as the nearest bound. One that is not positive (or not
// a number) counts as 1, as it always has.
inline constexpr double kMinCorrTimeRatio = 0.1;
inline constexpr double kMaxCorrTimeRatio = 100;
double ClampCorrTimeRatio(double ratio);

// Seconds as a Duration, cut toward zero and held within what a Duration
// can hold; not a number gives 0.
base::Duration SaturatingDuration(double seconds);

// The largest total rate for a maxslewrate of maxSlewRate ppm: 500 when it
// is not positive, at most the adjuster's bound clock::kMaxRatePPM.
double MaxRatePPM(double maxSlewRate);

// The offset is removed over corrTimeRatio × interval × offsetSD / (2 |offset|)
// seconds: an offset within its own uncertainty slowly, over about the
// update interval, a clear one quickly. No rate, frequency and phase
// together, exceeds MaxRatePPM(maxRate), and the frequency stays within
// 500 ppm as well; the ratio is clamped (ClampCorrTimeRatio). The phase
// rate lasts at least one second, the discipline's tick, and at most
// kMaxPhaseSeconds: when even the largest rate left would need longer, it
// removes only what it can in that time.
Correction SplitCorrection(double offset, double offsetSD, double freqPPM, double interval,
                           double corrTimeRatio, double maxRate);

}  // namespace horolin::discipline
