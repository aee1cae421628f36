#include "internal/discipline/regression.h"

#include <cmath>
#include <vector>

namespace horolin::discipline {

namespace {

// One-sided 5 % point of the standard normal distribution.
constexpr double kRunsZ = 1.645;
// A quadratic term this significant (F with 1 and n - 3 degrees of freedom,
// about the 1 % point) says the line no longer holds: the runs test alone
// misses a slow bend that the noise hides from the signs.
constexpr double kMaxCurvatureF = 7;
constexpr std::size_t kMinCurvaturePoints = 8;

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
    const bool positive = residuals[i] >= 0;
    if (i == 0 || positive != last) ++runs;
    last = positive;
  }
  return runs;
}

int CriticalRuns(int n) {
  if (n < 3) return 1;
  const double half = static_cast<double>(n) / 2;
  const double mean = half + 1;
  const double var = half * (half - 1) / (static_cast<double>(n) - 1);
  const int critical = static_cast<int>(std::ceil(mean - kRunsZ * std::sqrt(var)));
  return critical < 1 ? 1 : critical;
}

double CurvatureF(std::span<const FitPoint> pts, const LineFit& line) {
  const std::size_t n = pts.size();
  if (n < 4 || !line.OK) return 0;
  // The quadratic about the weighted mean of t, from its normal equations.
  double s[5] = {0, 0, 0, 0, 0};  // weighted sums of u^k
  double b[3] = {0, 0, 0};        // weighted sums of y u^k
  for (const FitPoint& p : pts) {
    const double u = p.t - line.MeanT;
    double uk = p.weight;
    for (int k = 0; k < 5; ++k) {
      if (k < 3) b[k] += uk * p.y;
      s[k] += uk;
      uk *= u;
    }
  }
  double m[3][4] = {{s[0], s[1], s[2], b[0]}, {s[1], s[2], s[3], b[1]}, {s[2], s[3], s[4], b[2]}};
  for (int c = 0; c < 3; ++c) {
    if (!(std::fabs(m[c][c]) > 0)) return 0;
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
    }
  }
  const double q0 = m[0][3] / m[0][0], q1 = m[1][3] / m[1][1], q2 = m[2][3] / m[2][2];
  double ssLine = 0, ssQuad = 0;
  for (const FitPoint& p : pts) {
    const double u = p.t - line.MeanT;
    const double rl = p.y - line.At(p.t);
    const double rq = p.y - (q0 + q1 * u + q2 * u * u);
    ssLine += p.weight * rl * rl;
    ssQuad += p.weight * rq * rq;
  }
  if (!(ssQuad > 0)) return ssLine > 0 ? HUGE_VAL : 0;
  return (ssLine - ssQuad) / (ssQuad / static_cast<double>(n - 3));
}

BestFit FitBest(std::span<const FitPoint> pts, std::size_t minPoints, double priorVariance) {
  if (minPoints < 2) minPoints = 2;
  BestFit best;
  std::vector<double> residuals;
  for (std::size_t drop = 0;; ++drop) {
    const std::span<const FitPoint> use = pts.subspan(drop);
    best.fit = FitLine(use, priorVariance);
    best.dropped = drop;
    if (!best.fit.OK || use.size() <= minPoints) return best;
    residuals.clear();
    for (const FitPoint& p : use) residuals.push_back(p.y - best.fit.At(p.t));
    const bool straight =
        use.size() < kMinCurvaturePoints || CurvatureF(use, best.fit) < kMaxCurvatureF;
    if (straight && CountRuns(residuals) >= CriticalRuns(static_cast<int>(use.size()))) return best;
  }
}

}  // namespace horolin::discipline
