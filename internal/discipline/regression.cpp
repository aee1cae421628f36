#include "internal/discipline/regression.h"

#include <algorithm>
#include <cmath>
#include <utility>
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
// How many standard errors a measured wander must stand out by. They are
// reckoned as if the deviations were independent; neighbours share points,
// so the real spread is wider: noise alone hardly ever clears it, a LAN
// clock's wander at 1024 s polls after a few dozen samples.
constexpr double kMinWanderZ = 3;

// For a frequency random walk gaining a variance of 1 per second, the
// variance of any sum of c_i times the phase at t_i whose weights take a
// line to nothing (sum c_i = 0, sum c_i t_i = 0) is the sum over all pairs
// of c_i c_j walkKernel(t_i - t_j): the phase, the walk's integral, less
// whatever line.
double walkKernel(double dt) { return std::fabs(dt * dt * dt) / 12; }

// The sums over a span of points that give the variance of its line read
// at one time (the origin of every s here): the points are added from the
// newest on, so each longer span costs only its new pairs.
class SpanSums {
 public:
  void Add(double s, double w) {
    double k0 = 0, k1 = 0, k2 = 0;
    for (const auto& [sj, wj] : pts_) {
      const double k = wj * walkKernel(s - sj);
      k0 += k;
      k1 += (s + sj) * k;
      k2 += sj * k;
    }
    a00_ += 2 * w * k0;
    a01_ += w * k1;
    a11_ += 2 * w * s * k2;
    const double ks = walkKernel(s);
    e0_ += w * ks;
    e1_ += w * s * ks;
    w0_ += w;
    w1_ += w * s;
    w2_ += w * s * s;
    pts_.emplace_back(s, w);
  }

  double Variance(const PhaseNoise& noise) const {
    if (pts_.size() < 2 || !(w0_ > 0)) return HUGE_VAL;
    const double mean = w1_ / w0_;
    const double stt = w2_ - w1_ * mean;
    if (!(stt > 0)) return HUGE_VAL;
    // The line at the origin is sum h_i y_i, h_i = w_i (alpha + beta s_i);
    // its error, the phase there less that sum, has the noise's share
    // sum h_i^2 / w_i and the walk's (weights 1 at the origin, -h_i)
    // sum_ij h_i h_j kernel(s_i - s_j) - 2 sum_i h_i kernel(s_i).
    const double beta = -mean / stt;
    const double alpha = 1 / w0_ - beta * mean;
    double var = noise.variance * (alpha * alpha * w0_ + 2 * alpha * beta * w1_ + beta * beta * w2_);
    if (noise.wander > 0) {
      const double walk = alpha * alpha * a00_ + 2 * alpha * beta * a01_ + beta * beta * a11_ -
                          2 * (alpha * e0_ + beta * e1_);
      var += noise.wander * std::max(walk, 0.0);
    }
    return var;
  }

 private:
  std::vector<std::pair<double, double>> pts_;  // s, weight
  double w0_ = 0, w1_ = 0, w2_ = 0;             // weighted sums of s^0..2
  double e0_ = 0, e1_ = 0;                      // with the kernel to the origin
  double a00_ = 0, a01_ = 0, a11_ = 0;          // with the kernel between points
};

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

PhaseNoise MeasurePhaseNoise(std::span<const FitPoint> pts) {
  // Per span: the sums of the squared deviations and of their expected
  // shares of noise and wander.
  struct Lag {
    double count = 0, dev = 0, noise = 0, wander = 0;
  };
  struct Deviation {
    double square, noise, wander;
  };
  std::vector<Lag> lags;
  std::vector<Deviation> deviations;
  std::vector<double> squares;
  const std::size_t n = pts.size();
  for (std::size_t m = 1; m <= kMaxNoiseLag && n >= 2 * m + kMinNoiseTriples; m *= 2) {
    deviations.clear();
    for (std::size_t i = m; i + m < n; ++i) {
      const FitPoint& p0 = pts[i - m];
      const FitPoint& p1 = pts[i];
      const FitPoint& p2 = pts[i + m];
      const double span = p2.t - p0.t;
      if (!(span > 0)) continue;
      // p1 less the line through p0 and p2 at its time; its walk share from
      // the weights -a, 1, -b: their three pairs, each counted twice.
      const double b = (p1.t - p0.t) / span;
      const double a = 1 - b;
      const double d = p1.y - (a * p0.y + b * p2.y);
      deviations.push_back(Deviation{
          d * d, 1 / p1.weight + a * a / p0.weight + b * b / p2.weight,
          2 * (a * b * walkKernel(span) - a * walkKernel(p1.t - p0.t) - b * walkKernel(p2.t - p1.t))});
    }
    if (deviations.empty()) continue;
    squares.clear();
    for (const Deviation& x : deviations) squares.push_back(x.square);
    const auto mid = squares.begin() + static_cast<std::ptrdiff_t>(squares.size() / 2);
    std::nth_element(squares.begin(), mid, squares.end());
    const double limit = kNoiseTrimRatio * *mid;
    Lag l;
    for (const Deviation& x : deviations) {
      if (x.square > limit) continue;
      l.count += 1;
      l.dev += x.square;
      l.noise += x.noise;
      l.wander += x.wander;
    }
    if (l.count >= static_cast<double>(kMinNoiseTriples)) lags.push_back(l);
  }
  PhaseNoise out;
  if (lags.size() < 2) return out;
  // Least squares over the spans' mean squares, each weighted by the inverse
  // of its variance: a mean of count squared normal deviations varies by
  // 2 dev^2 / count.
  double snn = 0, snw = 0, sww = 0, snd = 0, swd = 0;
  for (const Lag& l : lags) {
    const double dev = l.dev / l.count, noise = l.noise / l.count, wander = l.wander / l.count;
    if (!(dev > 0)) continue;
    const double u = l.count / (2 * dev * dev);
    snn += u * noise * noise;
    snw += u * noise * wander;
    sww += u * wander * wander;
    snd += u * noise * dev;
    swd += u * wander * dev;
  }
  if (!(snn > 0) || !(sww > 0)) return out;
  const double det = snn * sww - snw * snw;
  double variance = det > 0 ? (snd * sww - swd * snw) / det : 0;
  double wander = det > 0 ? (swd * snn - snd * snw) / det : 0;
  // Neither is negative: when the fit says so, the other explains it all.
  // A wander within kMinWanderZ of its standard error may be the noise's
  // chance.
  if (!(wander > kMinWanderZ * std::sqrt(snn / det))) {
    wander = 0;
    variance = snd / snn;
  } else if (!(variance > 0)) {
    variance = 0;
    wander = swd / sww;
  }
  out.OK = true;
  out.variance = variance;
  out.wander = wander;
  return out;
}

double PredictionVariance(std::span<const FitPoint> pts, double t, const PhaseNoise& noise) {
  SpanSums sums;
  for (auto it = pts.rbegin(); it != pts.rend(); ++it) sums.Add(it->t - t, it->weight);
  return sums.Variance(noise);
}

std::size_t BestSpan(std::span<const FitPoint> pts, double t, const PhaseNoise& noise, std::size_t minPoints) {
  const std::size_t n = pts.size();
  if (!noise.OK || !(noise.wander > 0) || n <= minPoints) return n;
  std::size_t best = n;
  double bestVar = HUGE_VAL;
  SpanSums sums;
  for (std::size_t k = 1; k <= n; ++k) {
    const FitPoint& p = pts[n - k];
    sums.Add(p.t - t, p.weight);
    if (k < minPoints) continue;
    if (const double v = sums.Variance(noise); v < bestVar) {
      bestVar = v;
      best = k;
    }
  }
  return best;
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
