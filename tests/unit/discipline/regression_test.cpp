#include "internal/discipline/regression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/discipline/clock_phases.h"

namespace horolin::discipline {
namespace {

struct FitCase {
  std::string name;
  std::vector<FitPoint> pts;
  double prior;
  double intercept, slope, variance, interceptSD, slopeSD;
};

TEST(Regression, FitLineOnKnownData) {
  const FitCase cases[] = {
      {"exact line", {{0, 2, 1}, {1, 2.5, 1}, {2, 3, 1}, {3, 3.5, 1}}, 9, 2, 0.5, 0, 0, 0},
      // mean t 1.5, mean y 2.75, Stt 5, Sty 5.5; residuals -0.1 0.8 -1.3 0.6.
      {"noisy", {{0, 1, 1}, {1, 3, 1}, {2, 2, 1}, {3, 5, 1}}, 9, 1.1, 1.1, 1.35,
       std::sqrt(1.35 * (0.25 + 2.25 / 5)), std::sqrt(1.35 / 5)},
      // Two points leave no residual: the prior stands for the variance.
      {"two points", {{-64, 0.1, 1}, {0, 0.0936, 1}}, 1e-8, 0.0936, -0.0064 / 64, 1e-8,
       std::sqrt(1e-8 * (0.5 + 32.0 * 32 / 2048)), std::sqrt(1e-8 / 2048)},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LineFit f = FitLine(c.pts, c.prior);
    ASSERT_TRUE(f.OK);
    EXPECT_EQ(f.N, static_cast<int>(c.pts.size()));
    EXPECT_NEAR(f.Intercept, c.intercept, 1e-12);
    EXPECT_NEAR(f.Slope, c.slope, 1e-12);
    EXPECT_NEAR(f.Variance, c.variance, 1e-12);
    EXPECT_NEAR(f.InterceptSD, c.interceptSD, 1e-12);
    EXPECT_NEAR(f.SlopeSD, c.slopeSD, 1e-12);
  }
}

TEST(Regression, WeightEqualsRepetition) {
  const LineFit a = FitLine(std::vector<FitPoint>{{0, 0, 2}, {1, 1, 1}, {2, 0, 1}, {3, 2, 1}}, 0);
  const LineFit b =
      FitLine(std::vector<FitPoint>{{0, 0, 1}, {0, 0, 1}, {1, 1, 1}, {2, 0, 1}, {3, 2, 1}}, 0);
  EXPECT_NEAR(a.Intercept, b.Intercept, 1e-12);
  EXPECT_NEAR(a.Slope, b.Slope, 1e-12);
  EXPECT_NEAR(a.SumTT, b.SumTT, 1e-12);
}

TEST(Regression, ErrorGrowsAwayFromTheMiddle) {
  const LineFit f = FitLine(std::vector<FitPoint>{{0, 1, 1}, {1, 3, 1}, {2, 2, 1}, {3, 5, 1}}, 0);
  EXPECT_NEAR(f.MeanT, 1.5, 1e-12);
  EXPECT_LT(f.SDAt(1.5), f.SDAt(3));
  EXPECT_NEAR(f.SDAt(1.5), std::sqrt(1.35 / 4), 1e-12);
  EXPECT_NEAR(f.SDAt(4.5), f.SDAt(-1.5), 1e-12);
}

TEST(Regression, NoLineWithoutTwoTimes) {
  EXPECT_FALSE(FitLine(std::vector<FitPoint>{}, 1).OK);
  EXPECT_FALSE(FitLine(std::vector<FitPoint>{{0, 1, 1}}, 1).OK);
  EXPECT_FALSE(FitLine(std::vector<FitPoint>{{5, 1, 1}, {5, 2, 1}}, 1).OK);
}

TEST(Regression, RunsAndTheirCriticalCount) {
  EXPECT_EQ(CountRuns(std::vector<double>{}), 0);
  EXPECT_EQ(CountRuns(std::vector<double>{-1}), 1);
  EXPECT_EQ(CountRuns(std::vector<double>{1, 2, -1, 3}), 3);
  EXPECT_EQ(CountRuns(std::vector<double>{0, -1, 0}), 3);  // zero counts as positive
  EXPECT_EQ(CountRuns(std::vector<double>{-1, -2, -3, 1, 2, 3}), 2);
  // mean n/2 + 1, variance (n/2)(n/2 - 1)/(n - 1), 1.645 deviations below.
  struct {
    int n, critical;
  } table[] = {{2, 1}, {3, 2}, {10, 4}, {20, 8}, {64, 27}};
  for (const auto& c : table) EXPECT_EQ(CriticalRuns(c.n), c.critical) << "n=" << c.n;
}

// t = 0..19: residual signs alternate about y = 0, but the first ten
// points lie on a falling line.
std::vector<FitPoint> changedBehaviour() {
  std::vector<FitPoint> pts;
  for (int t = 0; t < 20; ++t) {
    const double trend = t < 10 ? (10 - t) * 0.1 : 0;
    pts.push_back(FitPoint{static_cast<double>(t), trend + (t % 2 ? 0.01 : -0.01), 1});
  }
  return pts;
}

TEST(Regression, RunsTestDropsTheSamplesOfAnEarlierBehaviour) {
  const std::vector<FitPoint> pts = changedBehaviour();
  const BestFit all = FitBest(std::span(pts).subspan(10), 3, 0);
  EXPECT_EQ(all.dropped, 0u);  // random-looking residuals keep every point

  const BestFit b = FitBest(pts, 3, 0);
  EXPECT_GE(b.dropped, 7u);
  EXPECT_LE(b.dropped, 10u);
  EXPECT_NEAR(b.fit.Slope, 0, 0.02) << b.dropped;
  EXPECT_EQ(b.fit.N, static_cast<int>(pts.size() - b.dropped));
}

TEST(Regression, RunsTestStopsAtTheFewestPoints) {
  // A parabola: every fit's residuals run + - +, too few for the test.
  std::vector<FitPoint> pts;
  for (int t = 0; t < 12; ++t) pts.push_back(FitPoint{double(t), double((t - 6) * (t - 6)), 1});
  const BestFit b = FitBest(pts, 10, 0);
  EXPECT_EQ(b.dropped, 2u);
  EXPECT_EQ(b.fit.N, 10);
  // Without that floor it goes on while the bend shows (from eight points
  // on) and the runs are too few: seven points with three runs pass.
  EXPECT_EQ(FitBest(pts, 0, 0).fit.N, 7);
}

TEST(Regression, CurvatureOfABendAndOfNoise) {
  std::vector<FitPoint> bend, noise;
  for (int t = 0; t < 20; ++t) {
    const double wobble = (t % 3 == 0 ? 1 : -0.5) * 0.01;
    bend.push_back(FitPoint{double(t), 0.002 * (t - 10) * (t - 10) + wobble, 1});
    noise.push_back(FitPoint{double(t), 0.5 * t + wobble, 1});
  }
  EXPECT_GT(CurvatureF(bend, FitLine(bend, 0)), 100);
  EXPECT_LT(CurvatureF(noise, FitLine(noise, 0)), 1);
  EXPECT_EQ(CurvatureF(std::span(noise).first(3), FitLine(std::span(noise).first(3), 0)), 0);
  // The bend is found where the runs of its residuals alone would pass.
  EXPECT_GT(FitBest(bend, 3, 0).dropped, 0u);
}

// As points of weight 1.
std::vector<FitPoint> clockPhases(int n, double tau, double noise, double wander, std::uint32_t seed) {
  std::vector<FitPoint> pts;
  for (const test::Phase& p : test::ClockPhases(n, tau, noise, wander, seed)) pts.push_back(FitPoint{p.t, p.read, 1});
  return pts;
}

TEST(Regression, PhaseNoiseAndWanderApart) {
  const struct {
    const char* name;
    int n;
    double tau, noise, wander;
    bool wanderSeen;
  } cases[] = {
      // 30 us of noise, a frequency walking by 0.06 ppm in an hour.
      {"noise alone", 2000, 64, 30e-6, 0, false},
      {"wander alone", 2000, 64, 0, 1e-18, true},
      {"both, 1024 s apart", 2000, 1024, 30e-6, 1e-18, true},
      {"both, 1024 s apart, as many as a history holds", 64, 1024, 30e-6, 1e-18, true},
      // Over 64 x 16 s the wander moves the phase by far less than the noise.
      {"wander hidden in the noise", 64, 16, 30e-6, 1e-18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseNoise m = MeasurePhaseNoise(clockPhases(c.n, c.tau, c.noise, c.wander, 7));
    ASSERT_TRUE(m.OK);
    EXPECT_NEAR(std::sqrt(m.variance), c.noise, c.n < 100 ? 0.3 * c.noise + 1e-7 : 0.1 * c.noise + 1e-7);
    if (c.wanderSeen) {
      EXPECT_NEAR(m.wander, c.wander, (c.n < 100 ? 0.5 : 0.25) * c.wander);
    } else {
      EXPECT_EQ(m.wander, 0);
    }
  }
  // A quiet clock whose frequency jumps by 5 ppm halfway: the deviations
  // about the jump stand far out at every span and are left out, the rest
  // show noise alone. Kept, they would make it a wander of the whole record.
  std::vector<FitPoint> jump = clockPhases(256, 64, 30e-6, 0, 7);
  for (FitPoint& p : jump) p.y += 5e-6 * std::max(p.t - 128 * 64, 0.0);
  const PhaseNoise j = MeasurePhaseNoise(jump);
  ASSERT_TRUE(j.OK);
  EXPECT_EQ(j.wander, 0);
  EXPECT_NEAR(std::sqrt(j.variance), 30e-6, 3e-6);
  // Lags of 1 and 2 with four deviations each take eight points.
  EXPECT_FALSE(MeasurePhaseNoise(clockPhases(7, 1024, 30e-6, 1e-18, 7)).OK);
  EXPECT_TRUE(MeasurePhaseNoise(clockPhases(8, 1024, 30e-6, 1e-18, 7)).OK);
}

TEST(Regression, PredictionVarianceOfNoiseAndWander) {
  const std::vector<FitPoint> four = {{-3, 0, 1}, {-2, 0, 1}, {-1, 0, 1}, {0, 0, 1}};
  const std::vector<FitPoint> ends = {{0, 0, 1}, {2000, 0, 1}};
  const std::vector<FitPoint> pair = {{0, 0, 1}, {1000, 0, 1}};
  const double q = 1e-18, T = 1000;
  const struct {
    const char* name;
    std::vector<FitPoint> pts;
    double t, variance, wander, want;
  } cases[] = {
      // 1/4 + (1 - (-1.5))^2 / 5.
      {"noise, one ahead of four", four, 1, 1, 0, 1.5},
      {"noise, at their middle", four, -1.5, 1, 0, 0.25},
      // The walk's deviation from the chord between two readings: q T^3/6;
      // its second difference, read a span ahead of two: 2 q T^3/3.
      {"wander, between two", ends, T, 0, q, q * T * T * T / 6},
      {"wander, a span ahead of two", pair, 2 * T, 0, q, 2 * q * T * T * T / 3},
      {"both add", pair, 2 * T, 1e-10, q, 1e-10 * (1 + 4) + 2 * q * T * T * T / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = PredictionVariance(c.pts, c.t, PhaseNoise{true, c.variance, c.wander});
    EXPECT_NEAR(got, c.want, 1e-9 * c.want);
  }
}

TEST(Regression, BestSpanShrinksWithTheWander) {
  // 64 samples 1024 s apart (their phases play no part), read half an
  // interval after the newest.
  const std::vector<FitPoint> pts = clockPhases(64, 1024, 0, 0, 1);
  const double ahead = pts.back().t + 512;
  EXPECT_EQ(BestSpan(pts, ahead, PhaseNoise{}, 3), 64u);  // nothing measured
  EXPECT_EQ(BestSpan(pts, ahead, PhaseNoise{true, 1e-9, 0}, 3), 64u);  // no wander
  // 70 us of noise (exponential delays of 100 us each way); a wander from
  // one that moves the phase by a fraction of the noise over the whole
  // history to one that swamps it between two samples.
  const double noise = 70e-6 * 70e-6;
  EXPECT_EQ(BestSpan(pts, ahead, PhaseNoise{true, noise, 1e-24}, 3), 64u);
  std::size_t last = 64;
  for (const double q : {1e-24, 1e-22, 1e-20, 1e-18, 1e-16, 1e-14}) {
    SCOPED_TRACE(q);
    const std::size_t span = BestSpan(pts, ahead, PhaseNoise{true, noise, q}, 3);
    EXPECT_LE(span, last);
    last = span;
  }
  EXPECT_EQ(last, 3u);
  // 0.06 ppm in an hour (1e-18 per second): a handful of samples, more where
  // there is more noise to average away.
  const std::size_t quiet = BestSpan(pts, ahead, PhaseNoise{true, noise, 1e-18}, 3);
  EXPECT_GE(quiet, 4u);
  EXPECT_LE(quiet, 8u);
  EXPECT_GT(BestSpan(pts, ahead, PhaseNoise{true, 16 * noise, 1e-18}, 3), quiet);
}

}  // namespace
}  // namespace horolin::discipline
