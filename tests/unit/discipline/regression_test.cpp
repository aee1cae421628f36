#include "internal/discipline/regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace horolin::discipline
