/*
 * Fits a weighted least-squares line and sheds leading points until the line suits the rest.
 * FitBest refits ever shorter tails with FitLine and counts the sign runs of the residuals; fewer
 * than CriticalRuns allows means the points bend away from a line.
 */
#include "internal/engine/regression.h"

#include <cmath>
#include <vector>

namespace horolin::engine {

namespace {

// One-sided 5 % point of the standard normal distribution.
constexpr double kRunsZ = 1.645;

}  // namespace

double LineFit::SDAt(double t) const {
  if (!OK) return 0;
  const double d = t - MeanT;
  return std::sqrt(Variance * (1 / SumWeight + d * d / SumTT));
}

LineFit FitLine(std::span<const FitPoint> pts, double priorVariance) {
  LineFit f;
  f.N = static_cast<int>(pts.size());
  if (pts.size() < 2) return f;
  double w = 0, wt = 0, wy = 0;
  for (const FitPoint& p : pts) {
    w += p.weight;
    wt += p.weight * p.t;
    wy += p.weight * p.y;
  }
  const double mt = wt / w;
  const double my = wy / w;
  double stt = 0, sty = 0;
  for (const FitPoint& p : pts) {
    const double dt = p.t - mt;
    stt += p.weight * dt * dt;
    sty += p.weight * dt * (p.y - my);
  }
  // Points all at one t give no slope. Zero total weight makes stt NaN, which the negated test
  // also catches; f then returns with OK false.
  if (!(stt > 0)) return f;
  f.Slope = sty / stt;
  f.Intercept = my - f.Slope * mt;
  f.MeanT = mt;
  f.SumWeight = w;
  f.SumTT = stt;
  if (pts.size() > 2) {
    // A point of weight w has variance Variance / w, so the weighted
    // residual sum over n - 2 degrees of freedom estimates Variance.
    double ss = 0;
    for (const FitPoint& p : pts) {
      const double r = p.y - f.At(p.t);
      ss += p.weight * r * r;
    }
    f.Variance = ss / static_cast<double>(pts.size() - 2);
  } else {
    // Two points fit their line exactly and leave no residual to estimate from.
    f.Variance = priorVariance;
  }
  f.OK = true;
  f.SlopeSD = std::sqrt(f.Variance / stt);
  f.InterceptSD = f.SDAt(0);
  return f;
}

int CountRuns(std::span<const double> residuals) {
  int runs = 0;
  bool last = false;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    // A zero residual counts as positive.
    const bool positive = residuals[i] >= 0;
    if (i == 0 || positive != last) ++runs;
    last = positive;
  }
  return runs;
}

// For n = 10 the mean is 6 and the variance 20/9, so 6 - 1.645 * 1.49 = 3.55 rounds up to 4 runs.
int CriticalRuns(int n) {
  if (n < 3) return 1;
  const double half = static_cast<double>(n) / 2;
  const double mean = half + 1;
  const double var = half * (half - 1) / (static_cast<double>(n) - 1);
  const int critical = static_cast<int>(std::ceil(mean - kRunsZ * std::sqrt(var)));
  return critical < 1 ? 1 : critical;
}

BestFit FitBest(std::span<const FitPoint> pts, std::size_t minPoints, double priorVariance) {
  if (minPoints < 2) minPoints = 2;
  BestFit best;
  std::vector<double> residuals;
  for (std::size_t drop = 0;; ++drop) {
    const std::span<const FitPoint> use = pts.subspan(drop);
    best.fit = FitLine(use, priorVariance);
    best.dropped = drop;
    // At minPoints the fit is returned even if its runs are too few, which also keeps drop within
    // pts.
    if (!best.fit.OK || use.size() <= minPoints) return best;
    residuals.clear();
    for (const FitPoint& p : use) residuals.push_back(p.y - best.fit.At(p.t));
    if (CountRuns(residuals) >= CriticalRuns(static_cast<int>(use.size()))) return best;
  }
}

}  // namespace horolin::engine
