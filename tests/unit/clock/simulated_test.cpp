#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/clock/simulated.h"

namespace horolin::clock {
namespace {

using base::Millisecond;
using base::Second;

struct Sim {
  Sim() : truth(std::make_shared<base::ManualClock>()), clock(std::make_shared<VirtualClock>(truth)) {}
  std::shared_ptr<base::ManualClock> truth;
  std::shared_ptr<VirtualClock> clock;
};

TEST(VirtualClock, StartsOnTrueTimeAtTheNominalRate) {
  Sim s;
  EXPECT_EQ(s.clock->State().adjustment, kDefaultIncrement);
  EXPECT_EQ(s.clock->Increment(), kDefaultIncrement);
  EXPECT_TRUE(s.clock->Disabled());
  EXPECT_EQ(s.clock->Offset(), 0);
  s.truth->Advance(1000 * Second);
  EXPECT_EQ(s.clock->Offset(), 0);
  EXPECT_EQ(s.clock->Now().UnixNanos(), s.truth->Now().UnixNanos());
}

// With an interrupt period, as on Windows, a new adjustment waits for the
// next interrupt (every 15.625 ms from the clock's start) while the state
// reads it back at once; a later change before that interrupt replaces it.
TEST(VirtualClock, AdjustmentTakesEffectAtTheNextInterrupt) {
  constexpr base::Duration kPeriod = 15625 * base::Microsecond;
  Sim s;
  s.clock->SetInterruptPeriod(kPeriod);
  s.clock->SetTimeAdjustment(kDefaultIncrement, false);
  s.truth->Advance(kPeriod);  // the nominal rate in force from here
  s.truth->Advance(5 * Millisecond);
  // +10 %, then +64 ppm before the interrupt: only the second one runs.
  s.clock->SetTimeAdjustment(171875, false);
  s.clock->SetTimeAdjustment(156260, false);
  EXPECT_EQ(s.clock->State().adjustment, 156260u);
  EXPECT_EQ(s.clock->Adjustment(), 156260u);
  EXPECT_EQ(s.clock->Offset(), 0);
  // Up to the interrupt, 10.625 ms later, the nominal rate.
  s.truth->Advance(kPeriod - 5 * Millisecond);
  EXPECT_EQ(s.clock->Offset(), 0);
  // From it, 64 ppm fast.
  s.truth->Advance(1000 * Second);
  EXPECT_LE(std::llabs(s.clock->Offset() + 64 * Millisecond), 1);
  EXPECT_DOUBLE_EQ(s.clock->RatePPM(), 64);

  // Without the period a change runs at once.
  Sim now;
  now.clock->SetTimeAdjustment(156260, false);
  now.truth->Advance(1000 * Second);
  EXPECT_LE(std::llabs(now.clock->Offset() + 64 * Millisecond), 1);
}

TEST(VirtualClock, RunsAtTheRateTheAdjustmentImplies) {
  const struct {
    const char* name;
    std::uint32_t adjustment;
    bool disabled;
    double intrinsicPPM;
    base::Duration gainPer1000s;  // virtual minus true after 1000 s
  } cases[] = {
      {"+64 ppm", 156260, false, 0, 64 * Millisecond},
      {"-64 ppm", 156240, false, 0, -64 * Millisecond},
      {"nominal", 156250, false, 0, 0},
      {"disabled runs at the intrinsic rate", 156260, true, 20, 20 * Millisecond},
      {"intrinsic error compounds", 156240, false, 64, -4096},  // (1-64e-6)(1+64e-6) = 1-4.096e-9
      {"adjustment cancels intrinsic", 156245, false, 32 / (1 - 32e-6), 0},
      {"+10 %", 171875, false, 0, 100 * Second},
      {"-8.3328 %", 143230, false, 0, -83328 * Millisecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s;
    s.clock->SetIntrinsicPPM(c.intrinsicPPM);
    s.clock->SetTimeAdjustment(c.adjustment, c.disabled);
    const base::Instant v0 = s.clock->Now();
    s.truth->Advance(1000 * Second);
    const base::Instant v1 = s.clock->Now();
    EXPECT_LE(std::llabs((v1.UnixNanos() - v0.UnixNanos()) - 1000 * Second - c.gainPer1000s), 1);
    EXPECT_LE(std::llabs(s.clock->Offset() + c.gainPer1000s), 1);
    EXPECT_NEAR(s.clock->RatePPM(), static_cast<double>(c.gainPer1000s) / 1e6, 1e-6);
    // The monotonic reading follows only the oscillator.
    EXPECT_NEAR(static_cast<double>(v1 - v0), 1000e9 * (1 + c.intrinsicPPM / 1e6), 1);
  }
}

TEST(VirtualClock, RateChangesTakeEffectFromThatMoment) {
  Sim s;
  s.clock->SetTimeAdjustment(156260, false);  // +64 ppm
  s.truth->Advance(500 * Second);
  s.clock->SetTimeAdjustment(0, true);
  EXPECT_EQ(s.clock->Adjustment(), kDefaultIncrement);  // disabling ignores the value
  s.truth->Advance(500 * Second);
  EXPECT_EQ(s.clock->Offset(), -32 * Millisecond);
  s.clock->SetIncrement(0);  // no period known: nominal rate
  s.truth->Advance(500 * Second);
  EXPECT_EQ(s.clock->Offset(), -32 * Millisecond);
}

TEST(VirtualClock, StepsMoveTheWallOnly) {
  Sim s;
  const base::Instant before = s.clock->Now();
  s.clock->StepWall(-2 * Second);
  EXPECT_EQ(s.clock->Offset(), 2 * Second);  // behind true time
  const base::Instant after = s.clock->Now();
  EXPECT_EQ(after.UnixNanos(), before.UnixNanos() - 2 * Second);
  EXPECT_EQ(after.MonotonicNanos(), before.MonotonicNanos());

  const base::Instant target = base::Instant::FromUnixNanos(1800000000 * Second);
  s.clock->SetWall(target);
  EXPECT_EQ(s.clock->Now().UnixNanos(), target.UnixNanos());
  s.truth->Advance(Second);
  EXPECT_EQ(s.clock->Now().UnixNanos(), target.UnixNanos() + Second);

  // A step of true time is an offset the clock now has to make up.
  s.clock->SetWall(s.truth->Now());
  s.truth->StepWall(5 * Second);
  EXPECT_EQ(s.clock->Offset(), 5 * Second);
}

// The time awake stands still while the machine sleeps; the monotonic
// reading and the wall go on. Over a base that counts its own time awake
// (the native daemon's, on a machine that suspends) that count is taken.
TEST(VirtualClock, TimeAwakeLeavesOutTheSleeps) {
  Sim s;
  s.clock->SetIntrinsicPPM(100);
  const base::Duration awake0 = *s.clock->Awake();
  const base::Instant t0 = s.clock->Now();
  s.truth->Advance(base::Hour);
  s.clock->Asleep(base::Hour);
  s.truth->Advance(10 * Second);
  const base::Instant t1 = s.clock->Now();
  EXPECT_EQ(t1 - t0, 3610 * Second + 361 * Millisecond);  // at the intrinsic rate
  EXPECT_EQ(*s.clock->Awake() - awake0, 10 * Second + Millisecond);

  struct Suspending final : base::Clock {
    std::shared_ptr<base::ManualClock> truth = std::make_shared<base::ManualClock>();
    base::Duration awake = 7 * Second;
    base::Instant Now() override { return truth->Now(); }
    bool Sleep(base::Duration d, const base::Cancellation* c) override { return truth->Sleep(d, c); }
    std::optional<base::Duration> Awake() override { return awake; }
  };
  auto suspending = std::make_shared<Suspending>();
  VirtualClock over(suspending);
  EXPECT_EQ(over.Awake(), 7 * Second);
  suspending->truth->Advance(base::Hour);
  suspending->awake += Second;
  EXPECT_EQ(over.Awake(), 8 * Second);
  over.Asleep(2 * Second);
  EXPECT_EQ(over.Awake(), 6 * Second);
}

TEST(VirtualClock, SleepsOnTheBaseClock) {
  Sim s;
  s.truth->SetAutoAdvance(true);
  s.clock->SetIntrinsicPPM(1000);
  const base::Instant t0 = s.truth->Now();
  const base::Instant v0 = s.clock->Now();
  EXPECT_TRUE(s.clock->Sleep(1001 * Millisecond, nullptr));
  EXPECT_EQ(s.truth->Now() - t0, Second);
  EXPECT_EQ(s.clock->Now() - v0, 1001 * Millisecond);
}

// Workers read the clock while the discipline adjusts it: readings stay
// monotonic in the monotonic reading whatever the adjustment does.
TEST(VirtualClock, ReadsWhileAdjusted) {
  Sim s;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::int64_t last = s.clock->Now().MonotonicNanos();
    while (!stop) {
      const std::int64_t m = s.clock->Now().MonotonicNanos();
      EXPECT_GE(m, last);
      last = m;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    s.clock->SetTimeAdjustment(156250 + static_cast<std::uint32_t>(i % 100), i % 3 == 0);
    s.clock->SetIntrinsicPPM(i % 7);
    s.truth->Advance(Millisecond);
  }
  stop = true;
  reader.join();
}

TEST(SimulatedSystem, SetsTimeFromValidFieldsOnly) {
  Sim s;
  SimulatedSystem sys(s.clock);
  const base::Instant before = s.clock->Now();
  for (SystemTime bad : {SystemTime{2023, 2, 0, 29, 0, 0, 0, 0}, SystemTime{2024, 13, 0, 1, 0, 0, 0, 0},
                         SystemTime{2024, 4, 0, 31, 0, 0, 0, 0}, SystemTime{2024, 1, 0, 1, 24, 0, 0, 0},
                         SystemTime{2024, 1, 0, 1, 0, 0, 0, 1000}}) {
    const base::Status st = sys.SetSystemTime(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "The parameter is incorrect.");
    EXPECT_EQ(st.error().SysCode(), 87);
  }
  EXPECT_EQ(s.clock->Now().UnixNanos(), before.UnixNanos());
  ASSERT_TRUE(sys.SetSystemTime({2024, 2, 0, 29, 23, 59, 58, 250}).ok());
  EXPECT_EQ(base::FormatLogTimestamp(base::ToUTC(s.clock->Now())), "2024-02-29 23:59:58.250");

  // An injected failure changes nothing until cleared.
  sys.Fail(SimulatedSystem::Call::SetSystemTimeAdjustment, base::Error("Access is denied."));
  EXPECT_FALSE(sys.SetSystemTimeAdjustment(156300, false).ok());
  EXPECT_TRUE(s.clock->Disabled());
  sys.Fail(SimulatedSystem::Call::SetSystemTimeAdjustment, std::nullopt);
  EXPECT_TRUE(sys.SetSystemTimeAdjustment(156300, false).ok());
  EXPECT_EQ(sys.GetSystemTimeAdjustment()->adjustment, 156300u);
}

// Without the call log the calls still act; the log takes calls again once
// it is turned back on.
TEST(SimulatedSystem, CallsActWhetherOrNotTheyAreKept) {
  Sim s;
  SimulatedSystem sys(s.clock, SimulatedAPI::Precise);
  ASSERT_TRUE(sys.SetSystemTimeAdjustment(156300, false).ok());
  sys.KeepCalls(false);
  ASSERT_TRUE(sys.SetSystemTimeAdjustment(156310, false).ok());
  EXPECT_EQ(sys.GetSystemTimeAdjustment()->adjustment, 156310u);
  ASSERT_TRUE(sys.SetSystemTimeAdjustmentPrecise(156320000, false).ok());
  EXPECT_EQ(sys.GetSystemTimeAdjustmentPrecise()->adjustment, 156320000u);
  ASSERT_TRUE(sys.EnablePrivilege("SeSystemtimePrivilege").ok());
  ASSERT_TRUE(sys.SetSystemTime({2024, 2, 0, 29, 23, 59, 58, 250}).ok());
  EXPECT_EQ(base::FormatLogTimestamp(base::ToUTC(s.clock->Now())), "2024-02-29 23:59:58.250");
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"SetSystemTimeAdjustment 156300 0"}));
  sys.KeepCalls(true);
  ASSERT_TRUE(sys.SetSystemTimeAdjustment(156330, true).ok());
  EXPECT_EQ(sys.Calls(), (std::vector<std::string>{"SetSystemTimeAdjustment 156300 0",
                                                   "SetSystemTimeAdjustment 156330 1"}));
}

// The model closes the loop the discipline relies on: a frequency setting
// that matches the intrinsic error stops the offset from growing.
TEST(SimulatedAdjuster, FrequencyCorrectionCancelsDrift) {
  auto truth = std::make_shared<base::ManualClock>();
  SimulatedAdjuster sim = NewSimulatedAdjuster(truth);
  sim.clock->SetIntrinsicPPM(-64);
  truth->Advance(100 * Second);
  EXPECT_EQ(sim.clock->Offset(), 6400 * base::Microsecond);
  ASSERT_TRUE(sim.adjuster->Slew(sim.clock->Offset(), 500).ok());
  // 156328 is +499.2 ppm; with the intrinsic -64 the clock gains 435.1680512 ppm.
  truth->Advance(10 * Second);
  EXPECT_NEAR(static_cast<double>(sim.clock->Offset()), 6.4e6 - 4351680.512, 2);
  ASSERT_TRUE(sim.adjuster->SetFrequencyPPM(64).ok());  // writes 156260: 64 ppm exactly
  const base::Duration held = sim.clock->Offset();
  truth->Advance(1000 * Second);
  EXPECT_LE(std::llabs(sim.clock->Offset() - held), 5000);  // 4.096 ns/s of second-order error
}

// A rate far beyond 500 ppm, with either set of calls, is what the clock
// runs at: 8.3333 s gained in 100 s, to a unit's rounding for a second.
TEST(SimulatedAdjuster, WideRateIsAppliedFaithfully) {
  for (const auto api : {SimulatedAPI::Legacy, SimulatedAPI::Precise}) {
    SCOPED_TRACE(api == SimulatedAPI::Legacy ? "legacy" : "precise");
    auto truth = std::make_shared<base::ManualClock>();
    SimulatedAdjuster sim = NewSimulatedAdjuster(truth, kDefaultIncrement, api);
    ASSERT_TRUE(sim.adjuster->SetRatePPM(83333, 83333).ok());
    for (int i = 0; i < 100; ++i) {
      truth->Advance(Second);
      ASSERT_TRUE(sim.adjuster->Maintain(Second).ok());
    }
    EXPECT_LE(std::llabs(-sim.clock->Offset() - 8333300 * base::Microsecond), 10 * base::Microsecond);
  }
}

}  // namespace
}  // namespace horolin::clock
