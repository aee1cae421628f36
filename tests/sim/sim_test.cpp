// The closed loop on the standard scenarios. Each bound is set from what
// the discipline achieves (see horolin-sim), with margin, so that a
// regression (a repeated step, a loop that integrates one measurement many
// times, a slew that never takes effect, a falseticker that wins) fails.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/sim/sim.h"

namespace horolin::sim {
namespace {

constexpr double kMaxSlewRate = 500;  // the default

Scenario named(const std::string& name) {
  for (const Scenario& s : StandardScenarios()) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no scenario " << name;
  return Scenario{};
}

// The frequency correction stays far from the clamp in a healthy world.
void expectNoRail(const Result& r) { EXPECT_LT(r.maxAbsFreqPPM, kMaxSlewRate / 4); }

TEST(Sim, RunsAreDeterministic) {
  Scenario s = named("falseticker");
  s.duration = 30 * base::Minute;
  s.settle = 0;
  const Result a = sim::Run(s);
  const Result b = sim::Run(s);
  EXPECT_EQ(FormatResult(s.name, a) + FormatExtra(a), FormatResult(s.name, b) + FormatExtra(b));
  EXPECT_GT(a.exchanges, 0);
  EXPECT_GT(a.updates, 0);
}

TEST(Sim, TenSecondsBehindIsSteppedExactlyOnce) {
  for (std::uint64_t seed : {1, 2, 3, 4}) {
    Scenario s = named("behind10s");
    s.seed = seed;
    const Result r = sim::Run(s);
    EXPECT_EQ(r.steps, 1) << "seed " << seed;
    // A step keeps whole milliseconds only; what is left is slewed and trimmed.
    EXPECT_LT(r.maxMs, 30) << "seed " << seed;
    EXPECT_LT(std::abs(r.finalErrorMs), 30) << "seed " << seed;
    expectNoRail(r);
  }
}

TEST(Sim, QuietLanWithKnownFrequencyStaysWithinAMillisecond) {
  const Result r = sim::Run(named("lan"));
  EXPECT_LT(r.rmsMs, 1.0);
  EXPECT_LT(r.maxMs, 2.0);
  EXPECT_EQ(r.steps, 0);
  expectNoRail(r);
}

TEST(Sim, UnknownThirtyPPMSettlesWithinFourHours) {
  Scenario s = named("fast30");
  s.duration = 6 * base::Hour;
  s.settle = 4 * base::Hour;
  const Result r = sim::Run(s);
  EXPECT_LT(r.maxMs, 20);
  EXPECT_LT(r.rmsMs, 6);
  EXPECT_LT(std::abs(r.freqErrPPM), 15);  // the correction has found the error
  EXPECT_EQ(r.steps, 0);
  expectNoRail(r);
}

TEST(Sim, DriftFileFrequencyKeepsTheClockCloseFromTheStart) {
  Scenario s = named("fast30_drift");
  s.duration = 2 * base::Hour;
  s.settle = 0;
  const Result r = sim::Run(s);
  // Without the drift file the same two hours run up 10 to 35 ms.
  EXPECT_LT(r.maxMs, 15);
  EXPECT_LT(r.rmsMs, 6);
  EXPECT_EQ(r.steps, 0);
  expectNoRail(r);
}

TEST(Sim, FalsetickerNeverSurvives) {
  Scenario s = named("falseticker");
  s.duration = 2 * base::Hour;
  s.settle = 1 * base::Hour;
  const Result r = sim::Run(s);
  EXPECT_EQ(r.falsetickerSurvived, 0);
  EXPECT_LT(r.maxMs, 15);
  EXPECT_EQ(r.steps, 0);
  expectNoRail(r);
}

TEST(Sim, ServerThatStopsAnsweringLeavesTheOther) {
  const Result r = sim::Run(named("server_stops"));
  EXPECT_LT(r.rmsMs, 4);
  EXPECT_LT(r.maxMs, 12);
  EXPECT_EQ(r.steps, 0);
  expectNoRail(r);
}

TEST(Sim, InternetPath) {
  const Result known = sim::Run(named("internet"));
  EXPECT_LT(known.rmsMs, 2);
  EXPECT_EQ(known.steps, 0);
  expectNoRail(known);

  // An unknown error at poll intervals of up to 1024 s: coarse, but bounded.
  const Result unknown = sim::Run(named("internet_fast10"));
  EXPECT_LT(unknown.maxMs, 150);
  EXPECT_EQ(unknown.steps, 0);
  expectNoRail(unknown);
}

}  // namespace
}  // namespace horolin::sim
