// A weighted least-squares line through a source's recent offsets, and the
// runs test that decides how many of the oldest samples the line may use.
//
// While the clock behaves like a line (a fixed offset and frequency plus
// noise), the residuals about the fitted line change sign at random and the
// more samples the fit uses the better its estimates. When the behaviour has
// changed (the frequency wandered, a server moved) the oldest residuals form
// long runs of one sign; dropping oldest samples until the runs look random
// again keeps the fit on the clock's present behaviour.
#pragma once

#include <cstddef>
#include <span>

namespace horolin::discipline {

struct FitPoint {
  double t = 0;       // seconds, from any origin; the intercept is the line at t = 0
  double y = 0;       // seconds
  double weight = 1;  // relative, positive: a point of weight w counts as w points
};

struct LineFit {
  bool OK = false;  // false: fewer than two points, or all at one t
  int N = 0;
  double Intercept = 0;  // the line at t = 0
  double Slope = 0;      // y per unit of t
  // Residual variance of a point of weight 1: estimated from the residuals
  // with three points or more, the caller's prior with two.
  double Variance = 0;
  double InterceptSD = 0;  // standard error of Intercept
  double SlopeSD = 0;      // standard error of Slope
  double MeanT = 0;        // weighted mean of t
  double SumWeight = 0;
  double SumTT = 0;  // weighted sum of (t - MeanT)^2

  // The line at t.
  double At(double t) const { return Intercept + Slope * t; }
  // Standard error of the line's value at t.
  double SDAt(double t) const;
};

// The weighted least-squares line through pts. priorVariance stands in for
// the residual variance of a weight-1 point when there are only two points.
LineFit FitLine(std::span<const FitPoint> pts, double priorVariance);

// Runs of one sign in residuals (zero counts as positive): + + - + gives 3.
int CountRuns(std::span<const double> residuals);

// The fewest runs that n residuals of random sign show at the 5 % level
// (one-sided, normal approximation with as many of each sign): fewer runs
// mean the points no longer lie about one line.
int CriticalRuns(int n);

// How much better a parabola fits pts than line does: the F statistic of
// the quadratic term (1 and n - 3 degrees of freedom); 0 with fewer than
// four points.
double CurvatureF(std::span<const FitPoint> pts, const LineFit& line);

struct BestFit {
  LineFit fit;
  std::size_t dropped = 0;  // oldest points the fit leaves out
};

// What a series of phases shows of its noise: white phase noise, the same
// over any span, and a random walk of the frequency, whose effect on the
// phase grows with the cube of the span. Between samples far apart the
// second grows past the first: an older point then tells more of how the
// clock was than of how it is.
struct PhaseNoise {
  bool OK = false;      // false: too few points to tell the two apart
  double variance = 0;  // of a point of weight 1, seconds^2
  double wander = 0;    // the frequency's variance gained per second, 1/s
};

// From the second differences of pts (oldest first) over spans of 1, 2, 4,
// ... kMaxNoiseLag points: how far each point lies off the line through its
// neighbours that many points away, whose mean square is variance times the
// noise weights' share plus wander times a span's cube (one sixth of it for
// evenly spaced points). Needs kMinNoiseTriples at two spans at least. A
// wander within three standard errors of none is taken as none: the noise's
// chance. Deviations beyond kNoiseTrimRatio are left out.
PhaseNoise MeasurePhaseNoise(std::span<const FitPoint> pts);
inline constexpr std::size_t kMinNoiseTriples = 4;
// Longer spans hold few deviations, all overlapping, whose mean square would
// weigh far more than it tells; and a jump of the frequency would reach
// most of them, where the trim below needs it to reach few.
inline constexpr std::size_t kMaxNoiseLag = 16;
// A deviation whose square exceeds this many times the median square at
// its span (a normal one 6.7 deviations out) is neither the path's noise
// nor the walk: the frequency jumped between its neighbours. It is left
// out, or one such event would make the wander look large, and the history
// short and its frequency noisy, for as long as the record holds it.
inline constexpr double kNoiseTrimRatio = 100;

// The variance of the error of the line fitted through pts when it is read
// at t, for points whose phase noise is noise.variance / weight and a
// frequency that wanders by noise.wander per second.
double PredictionVariance(std::span<const FitPoint> pts, double t, const PhaseNoise& noise);

// How many of the newest pts (oldest first, at least minPoints) give the
// line that predicts t best: more points average the noise down, older ones
// add the wander since. All of them without a measured wander.
std::size_t BestSpan(std::span<const FitPoint> pts, double t, const PhaseNoise& noise, std::size_t minPoints);

// Fits pts (oldest first) and, while the residuals show fewer runs than
// random ones would or (from eight points on) a parabola fits clearly
// better than the line, drops the oldest point and fits again, never going
// below minPoints (nor two). The fit of the last attempt is returned when
// none passes.
BestFit FitBest(std::span<const FitPoint> pts, std::size_t minPoints, double priorVariance);

}  // namespace horolin::discipline
