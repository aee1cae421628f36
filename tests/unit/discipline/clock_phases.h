// The phases of a clock read every tau seconds, for the discipline's tests:
// white phase noise of standard deviation noise on top of a frequency that
// walks at random, gaining a variance of wander per second. The generator's
// output is fixed by the standard; the normal draws are made here, so every
// platform sees the same phases.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace horolin::discipline::test {

struct Phase {
  double t = 0;      // seconds
  double truth = 0;  // the clock's phase, seconds
  double read = 0;   // as measured
};

inline std::vector<Phase> ClockPhases(int n, double tau, double noise, double wander, std::uint32_t seed) {
  std::mt19937 gen(seed);
  auto normal = [&gen] {
    const double u1 = (static_cast<double>(gen()) + 1) / 4294967296.0;
    const double u2 = static_cast<double>(gen()) / 4294967296.0;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
  };
  std::vector<Phase> out;
  double phase = 0, freq = 0;
  for (int i = 0; i < n; ++i) {
    out.push_back(Phase{tau * i, phase, phase + noise * normal()});
    // Over tau the frequency moves by a normal step of variance wander tau;
    // the phase by the old frequency's tau plus the step's integral,
    // variance wander tau^3 / 3, covariance wander tau^2 / 2 with the step.
    const double z1 = normal(), z2 = normal();
    phase += freq * tau + std::sqrt(wander * tau * tau * tau) * (z1 / 2 + z2 / (2 * std::sqrt(3.0)));
    freq += std::sqrt(wander * tau) * z1;
  }
  return out;
}

}  // namespace horolin::discipline::test
