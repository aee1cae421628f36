#include "internal/discipline/adaptive.h"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "tests/unit/discipline/clock_phases.h"

namespace horolin::discipline {
namespace {

base::Instant at(double seconds) {
  const auto ns = static_cast<std::int64_t>(seconds * 1e9);
  return base::Instant::WithMonotonic(1700000000 * base::Second + ns, ns);
}

// The clock of a world: 0.1 s behind at t = 0 and 100 ppm fast, so that
// without corrections the offset falls by 100 us each second.
double natural(double t) { return 0.1 - 100e-6 * t; }

TEST(SourceStats, CorrectionsDoNotBendTheLine) {
  SourceStats st;
  // Whatever the discipline applied (steps, slews), offset + applied is the
  // uncorrected clock.
  const double applied[] = {0, 0.01, 0.03, 0.02, -0.5};
  for (int i = 0; i < 5; ++i) {
    const double t = 64.0 * i;
    st.Add(StatSample{at(t), natural(t) - applied[i], applied[i], 100e-6});
  }
  EXPECT_EQ(st.Size(), 5u);
  const SourceEstimate e = st.Estimate(at(300), 0.025, 0);
  EXPECT_EQ(e.samples, 5);
  EXPECT_NEAR(e.offset, natural(300) - 0.025, 1e-12);
  EXPECT_NEAR(e.freqPPM, -100, 1e-6);
  EXPECT_LT(e.skewPPM, 0.01);
}

TEST(SourceStats, SingleSampleUsesTheFallbackFrequency) {
  SourceStats st;
  EXPECT_EQ(st.Estimate(at(0), 0, 0).samples, 0);
  st.Add(StatSample{at(10), 0.004, 0.001, 200e-6});
  const SourceEstimate e = st.Estimate(at(20), 0.002, -50);
  EXPECT_EQ(e.samples, 1);
  EXPECT_NEAR(e.offset, 0.005 - 50e-6 * 10 - 0.002, 1e-12);
  EXPECT_EQ(e.freqPPM, -50);
  EXPECT_EQ(e.skewPPM, kUnknownSkewPPM);
  EXPECT_EQ(e.offsetSD, 200e-6);
}

TEST(SourceStats, FrequencyChangeShortensTheHistory) {
  SourceStats st;
  double y = 0;
  for (int i = 0; i < 60; ++i) {
    const double noise = (i % 2 ? 1 : -1) * 20e-6;
    y += (i < 30 ? -100e-6 : -90e-6) * 64;
    st.Add(StatSample{at(64.0 * i), y + noise, 0, 100e-6});
  }
  EXPECT_LT(st.Size(), 40u);
  EXPECT_GE(st.Size(), kMinFitSamples);
  EXPECT_NEAR(st.Estimate(at(64.0 * 59), 0, 0).freqPPM, -90, 1);
}

// A source's history fed a simulated clock's readings (runs seeds 1..runs),
// against a line through the newest refLength readings: once from samples
// on, how far each one's prediction of the next reading misses the clock
// (RMS) and the history's mean size.
struct PredictionRuns {
  double rms = 0, refRms = 0, meanSize = 0;
};
PredictionRuns predictNext(std::uint32_t runs, int count, double poll, double noise, double wander,
                           std::size_t from, std::size_t refLength) {
  double sum = 0, sumRef = 0, size = 0;
  int n = 0;
  for (std::uint32_t seed = 1; seed <= runs; ++seed) {
    SourceStats st;
    std::vector<FitPoint> all;
    for (const test::Phase& p : test::ClockPhases(count, poll, noise, wander, seed)) {
      if (all.size() >= from) {
        const double miss = st.Estimate(at(p.t), 0, 0).offset - p.truth;
        const double missRef = FitLine(std::span(all).last(refLength), 0).At(p.t) - p.truth;
        sum += miss * miss;
        sumRef += missRef * missRef;
        size += static_cast<double>(st.Size());
        ++n;
      }
      st.Add(StatSample{at(p.t), p.read, 0, 100e-6});
      all.push_back(FitPoint{p.t, p.read, 1});
    }
  }
  return {std::sqrt(sum / n), std::sqrt(sumRef / n), size / n};
}

// A clock read every 1024 s through 70 us of noise, its frequency wandering
// by 0.06 ppm in an hour (eight runs): over more than a few intervals the
// wander moves the phase further than the noise, and the history keeps the
// few samples whose line predicts best. Its predictions of each next sample
// stay nearer the clock than a line through the newest dozen (as many as
// the poll aims for): the runs test alone kept about 14 samples, 0.84 times
// the dozen's error. Without the wander the history stays long, nearer
// still.
TEST(SourceStats, WanderBetweenSamplesFarApartShortensTheHistory) {
  for (const double wander : {1e-18, 0.0}) {
    SCOPED_TRACE(wander);
    const PredictionRuns r = predictNext(8, 200, 1024, 70e-6, wander, kMaxStatSamples, 12);
    if (wander > 0) {
      EXPECT_LE(r.meanSize, 8);
      EXPECT_LT(r.rms, 0.7 * r.refRms);
    } else {
      EXPECT_GT(r.meanSize, 12);
      EXPECT_LT(r.rms, r.refRms);
    }
  }
}

// At 128 s polls 30 us of noise mostly hides that wander over a history's
// 64 samples; the noise record, four histories long, shows it, and the
// history is held to a span whose line stays nearer the clock than all 64
// samples' line (four runs: about 21 samples, 0.32 times that line's
// error; a record of one history kept about 37 and 0.42).
TEST(SourceStats, WanderSeenAcrossSeveralHistories) {
  const PredictionRuns r = predictNext(4, 400, 128, 30e-6, 1e-18, kNoiseRecordSamples, kMaxStatSamples);
  EXPECT_LT(r.meanSize, 30);
  EXPECT_LT(r.rms, 0.37 * r.refRms);
}

TEST(SourceStats, HistoryIsBounded) {
  SourceStats st;
  for (int i = 0; i < 100; ++i) {
    st.Add(StatSample{at(64.0 * i), (i % 2 ? 1 : -1) * 10e-6, 0, 100e-6});
  }
  EXPECT_EQ(st.Size(), kMaxStatSamples);
  st.Clear();
  EXPECT_EQ(st.Size(), 0u);
}

TEST(SourceStats, DistantSamplesHardlyCount) {
  SourceStats st;
  for (int i = 0; i < 10; ++i) {
    // Every third reply waited 50 ms in a queue on its way back.
    const bool queued = i % 3 == 1;
    st.Add(StatSample{at(64.0 * i), queued ? -0.025 : 0, 0, queued ? 0.0251 : 100e-6});
  }
  const SourceEstimate e = st.Estimate(at(64.0 * 9), 0, 0);
  EXPECT_LT(std::fabs(e.offset), 200e-6);
  EXPECT_LT(std::fabs(e.freqPPM), 1);
}

TEST(Adaptive, DelayOutlier) {
  const std::deque<double> lan = {100e-6, 110e-6, 120e-6, 130e-6};  // median excess 20 us
  const std::deque<double> even = {100e-6, 100e-6, 100e-6, 100e-6};
  const struct {
    const char* name;
    std::deque<double> recent;
    double distance;
    bool outlier;
  } cases[] = {
      {"too few to judge by", {100e-6, 100e-6, 100e-6}, 1, false},
      {"within ratio times the spread", lan, 100e-6 + kDelayDevRatio * 20e-6 - 1e-9, false},
      {"beyond it", lan, 100e-6 + kDelayDevRatio * 20e-6 + 1e-9, true},
      {"nearer than the least", lan, 50e-6, false},
      {"no spread: a microsecond stands for it", even, 100e-6 + kDelayDevRatio * 1e-6 - 1e-9, false},
      {"no spread, well beyond", even, 120e-6, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DelayOutlier(c.distance, c.recent), c.outlier) << c.name;
}

// A reply held up far beyond the path's usual spread stays out of the
// history; a path whose delay has grown for good is taken after a few.
TEST(SourceStats, DelayOutliersStayOutUntilThePathChanges) {
  SourceStats st;
  auto quiet = [](int i) { return StatSample{at(64.0 * i), (i % 2 ? 1 : -1) * 10e-6, 0, (100 + i % 3) * 1e-6}; };
  for (int i = 0; i < 8; ++i) st.Add(quiet(i));
  const std::size_t size = st.Size();
  const SourceEstimate before = st.Estimate(at(64.0 * 8), 0, 0);
  // 20 ms in a queue on the way back: 10 ms off, 10 ms further.
  int i = 8;
  for (; i < 8 + kMaxDelayRejects; ++i) {
    EXPECT_EQ(st.Add(StatSample{at(64.0 * i), -0.010, 0, 0.0101}), 0);
    EXPECT_EQ(st.Size(), size);
  }
  const SourceEstimate after = st.Estimate(at(64.0 * 8), 0, 0);
  EXPECT_EQ(after.offset, before.offset);
  EXPECT_EQ(after.freqPPM, before.freqPPM);
  // The next one is taken: the path is that far now.
  st.Add(StatSample{at(64.0 * i), -0.010, 0, 0.0101});
  EXPECT_EQ(st.Size(), size + 1);
}

TEST(SourceStats, PollFollowsTheHistory) {
  SourceStats st;
  auto quiet = [](int i) { return StatSample{at(64.0 * i), (i % 2 ? 1 : -1) * 10e-6, 0, 100e-6}; };
  EXPECT_EQ(st.Add(quiet(0)), 0);  // nothing predicted yet
  for (int i = 1; i < 16; ++i) {
    const double adj = st.Add(quiet(i));
    EXPECT_EQ(st.Size(), static_cast<std::size_t>(i + 1));
    EXPECT_DOUBLE_EQ(adj, PollAdjust(0, 100e-6, i + 1, kPollTarget)) << i;
    EXPECT_EQ(adj < 0, i + 1 < kPollTarget) << i;
    EXPECT_EQ(adj > 0, i + 1 > kPollTarget) << i;
  }
  // A sample 0.8 ms off the line it should lie on, with 0.1 ms distance.
  EXPECT_NEAR(st.Add(StatSample{at(64.0 * 16), 800e-6 - 10e-6, 0, 100e-6}), -3, 0.05);
}

// A quiet clock read every 1024 s through 50 us of noise for a day and a
// half, its line settled; then the phase it would have, bent by a change of
// the frequency of ppm at the moment jump (s after the last sample).
struct Settled {
  SourceStats st;
  double t = 0;  // the last sample's time
};
Settled settled(std::uint32_t seed) {
  Settled s;
  for (const test::Phase& p : test::ClockPhases(128, 1024, 50e-6, 0, seed)) {
    s.st.Add(StatSample{at(p.t), p.read, 0, 100e-6});
    s.t = p.t;
  }
  return s;
}

// The first sample that shows a jump of the frequency far beyond the noise
// restarts the history from itself: the old line no longer predicts, and a
// single sample takes the frequency the discipline holds. A smaller miss is
// only suspected; the next sample, on the same side of the old line,
// confirms it and the history restarts from the two, whose line has the
// new frequency.
TEST(SourceStats, JumpOfTheFrequencyRestartsTheHistory) {
  Settled s = settled(1);
  ASSERT_GT(s.st.Size(), 12u);
  EXPECT_EQ(s.st.LastChange().kind, LineChange::None);
  // 4 ppm from 500 s before the next sample: 2 ms off.
  const double t1 = s.t + 1024;
  s.st.Add(StatSample{at(t1), 4e-6 * 500, 0, 100e-6});
  const LineChangeReport& c = s.st.LastChange();
  EXPECT_EQ(c.kind, LineChange::Restarted);
  EXPECT_NEAR(c.missSeconds, 2e-3, 0.2e-3);
  EXPECT_NEAR(c.minFreqPPM, 2, 0.2);  // 2 ms over the 1024 s since the last
  EXPECT_EQ(s.st.Size(), 1u);
  EXPECT_EQ(s.st.Estimate(at(t1 + 10), 0, 3).freqPPM, 3);

  // 1 ppm from 400 s before: 0.4 ms, suspected but taken.
  Settled q = settled(2);
  const std::size_t size = q.st.Size();
  const double t2 = q.t + 1024;
  q.st.Add(StatSample{at(t2), 1e-6 * 400, 0, 100e-6});
  EXPECT_EQ(q.st.LastChange().kind, LineChange::Suspected);
  EXPECT_EQ(q.st.Size(), std::min(size + 1, kMaxStatSamples));
  // 64 s on, further off the old line on the same side.
  q.st.Add(StatSample{at(t2 + 64), 1e-6 * 464, 0, 100e-6});
  EXPECT_EQ(q.st.LastChange().kind, LineChange::Restarted);
  EXPECT_EQ(q.st.Size(), 2u);
  EXPECT_NEAR(q.st.Estimate(at(t2 + 64), 0, 0).freqPPM, 1, 1.5);

  // The same suspicion, and a next sample back on the line: nothing restarts.
  Settled r = settled(2);
  r.st.Add(StatSample{at(t2), 1e-6 * 400, 0, 100e-6});
  ASSERT_EQ(r.st.LastChange().kind, LineChange::Suspected);
  r.st.Add(StatSample{at(t2 + 64), 0, 0, 100e-6});
  EXPECT_EQ(r.st.LastChange().kind, LineChange::None);
  EXPECT_GT(r.st.Size(), 12u);
}

// No false alarms: a clock read through a path's noise (normal, or the
// exponential delays of two legs, whose offsets reach further out) and with
// a wandering frequency never restarts a history, and is seldom suspected.
TEST(SourceStats, NoiseAndWanderRestartNothing) {
  const struct {
    const char* name;
    double poll, noise, wander;
    bool legs;  // the noise of two exponential legs instead of a normal one
  } cases[] = {
      {"normal noise at 1024 s", 1024, 50e-6, 0, false},
      {"two legs' delays at 1024 s", 1024, 100e-6, 0, true},
      {"wander at 1024 s", 1024, 30e-6, 1e-18, false},
      {"two legs' delays at 64 s", 64, 100e-6, 1e-18, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int restarts = 0, suspicions = 0, samples = 0;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      SourceStats st;
      std::mt19937 gen(seed + 100);
      std::exponential_distribution<double> leg(1 / c.noise);
      for (const test::Phase& p : test::ClockPhases(400, c.poll, c.legs ? 0 : c.noise, c.wander, seed)) {
        double read = p.read, distance = 100e-6;
        if (c.legs) {
          const double up = leg(gen), down = leg(gen);
          read += (up - down) / 2;
          distance += (up + down) / 2;
        }
        st.Add(StatSample{at(p.t), read, 0, distance});
        ++samples;
        restarts += st.LastChange().kind == LineChange::Restarted;
        suspicions += st.LastChange().kind == LineChange::Suspected;
      }
    }
    EXPECT_EQ(restarts, 0);
    EXPECT_LT(suspicions, samples / 100);
  }
}

TEST(Adaptive, PollAdjust) {
  EXPECT_DOUBLE_EQ(PollAdjust(4e-3, 1e-3, 8, 8), -2);
  EXPECT_DOUBLE_EQ(PollAdjust(1e-3, 1e-3, 8, 8), 0);  // at the distance: tracked
  EXPECT_DOUBLE_EQ(PollAdjust(0, 1e-3, 16, 8), 0.125);
  EXPECT_DOUBLE_EQ(PollAdjust(0, 1e-3, 4, 8), -2);  // falls 32 times as fast
}

TEST(Adaptive, BlendFrequency) {
  // Nothing known yet: the estimate wins.
  FreqState f = BlendFrequency(FreqState{}, 100, 1);
  EXPECT_NEAR(f.ppm, 100, 1e-3);
  EXPECT_NEAR(f.skewPPM, 1, 0.1);
  // Equal uncertainty: the new estimate weighs three times the old.
  f = BlendFrequency(FreqState{10, 1}, 20, 1);
  EXPECT_DOUBLE_EQ(f.ppm, 17.5);
  EXPECT_DOUBLE_EQ(f.skewPPM, std::sqrt(18.75) + 1);
  // A poor estimate barely moves a good frequency.
  f = BlendFrequency(FreqState{10, 0.1}, 40, 10);
  EXPECT_NEAR(f.ppm, 10.009, 0.001);
}

struct SplitCase {
  std::string name;
  double offset, sd, freq, interval, ratio, maxRate;
  double wantFreq, wantPhase, wantSeconds;
};

TEST(Adaptive, SplitCorrection) {
  const SplitCase cases[] = {
      // 64 x 20 us / (2 x 50 us) = 12.8 s.
      {"within a few deviations", 50e-6, 20e-6, 10, 64, 1, 500, 10, 50e-6 / 12.8 * 1e6, 12.8},
      {"ratio stretches the time", 50e-6, 20e-6, 10, 64, 2, 500, 10, 50e-6 / 25.6 * 1e6, 25.6},
      {"ratio not positive is 1", 50e-6, 20e-6, 10, 64, 0, 500, 10, 50e-6 / 12.8 * 1e6, 12.8},
      // Frequency and phase together stay within the largest rate.
      {"large offset at the rate left", 0.1, 100e-6, -100, 64, 1, 500, -100, 600, 0.1 / 600e-6},
      {"maxslewrate bounds both", -0.01, 100e-6, 25, 64, 1, 30, 25, -55, 0.01 / 55e-6},
      // Beyond 500 only the phase: the frequency keeps the classic bound.
      {"maxslewrate above 500", 0.1, 100e-6, 0, 64, 1, 5000, 0, 5000, 20},
      {"frequency within 500 all the same", 0.01, 100e-6, 600, 64, 1, 5000, 500, 4500, 0.01 / 4500e-6},
      {"no more than the adjuster's 10 %", 0.3, 100e-6, 0, 64, 1, 1e6, 0, 1e5, 3},
      {"no positive rate is 500", 0.1, 100e-6, 0, 64, 1, 0, 0, 500, 200},
      {"NaN is 500", 0.1, 100e-6, 0, 64, 1, std::nan(""), 0, 500, 200},
      {"frequency on the rail leaves no phase", 0.01, 100e-6, 600, 64, 1, 500, 500, 0, 0},
      {"no offset", 0, 100e-6, 3, 64, 1, 500, 3, 0, 0},
      // 1024 x 0.1 us / (2 x 100 us) = 0.512 s, raised to one tick.
      {"at least one tick", 100e-6, 1e-7, 0, 1024, 1, 500, 0, 100, 1},
      // 64 x 0.1 us / (2 x 1e-12 s) = 3.2e6 s, more than the phase may last:
      // as nanoseconds near 2^63, the next tick's sum would overflow.
      {"a tiny offset at most kMaxPhaseSeconds", 1e-12, 1e-7, 0, 64, 1, 500, 0, 1e-12 / kMaxPhaseSeconds * 1e6,
       kMaxPhaseSeconds},
      {"a huge ratio is the largest one", 50e-6, 20e-6, 0, 64, 1e10, 500, 0, 50e-6 / 1280 * 1e6, 1280},
      {"a tiny ratio is the smallest one", 50e-6, 20e-6, 0, 64, 1e-10, 500, 0, 50e-6 / 1.28 * 1e6, 1.28},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Correction k = SplitCorrection(c.offset, c.sd, c.freq, c.interval, c.ratio, c.maxRate);
    EXPECT_DOUBLE_EQ(k.freqPPM, c.wantFreq);
    EXPECT_NEAR(k.phasePPM, c.wantPhase, 1e-9);
    EXPECT_NEAR(k.seconds, c.wantSeconds, 1e-9);
    // What the phase rate removes over its time is the offset itself.
    if (k.seconds > 0) {
      EXPECT_NEAR(k.phasePPM * 1e-6 * k.seconds, c.offset, 1e-12);
    }
  }
}

// Conversions to a Duration hold at the ends instead of overflowing.
TEST(Adaptive, SaturatingDuration) {
  constexpr base::Duration kMax = std::numeric_limits<base::Duration>::max();
  EXPECT_EQ(SaturatingDuration(1.5), 1500 * base::Millisecond);
  EXPECT_EQ(SaturatingDuration(-2e-9), -2);
  EXPECT_EQ(SaturatingDuration(0), 0);
  EXPECT_EQ(SaturatingDuration(std::nan("")), 0);
  EXPECT_GT(SaturatingDuration(3.2e19), kMax - 2048);
  EXPECT_LT(SaturatingDuration(-1e300), -(kMax - 2048));
  EXPECT_GT(SaturatingDuration(std::numeric_limits<double>::infinity()), kMax - 2048);
}

}  // namespace
}  // namespace horolin::discipline
