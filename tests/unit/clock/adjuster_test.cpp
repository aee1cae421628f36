#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/clock/adjuster.h"
#include "internal/clock/simulated.h"
#include "tests/support/civil.h"

namespace horolin::clock {
namespace {

using base::Millisecond;
using base::Second;
using Calls = std::vector<std::string>;

// These must match the simulated system's log entries letter for letter, since the tests compare
// whole strings.
const std::string kGet = "GetSystemTimeAdjustment";
const std::string kPriv = "EnablePrivilege SeSystemtimePrivilege";

using test::utc;

// A WindowsAdjuster over the simulated model, true time on a ManualClock,
// adjustment enabled at the nominal rate.
struct Fixture {
  explicit Fixture(std::uint32_t increment = kDefaultIncrement, base::Instant start = utc(2024, 5, 1, 12, 0, 0),
                   SimulatedAPI api = SimulatedAPI::Legacy)
      : manual(std::make_shared<base::ManualClock>(start)) {
    manual->SetAutoAdvance(true);  // a step waits for its moment
    sim = NewSimulatedAdjuster(manual, increment, api);
    sim.clock->SetTimeAdjustment(increment, false);
    // Drops whatever the setup above has logged, so that a test sees the calls of its own
    // operations.
    sim.system->ClearCalls();
  }
  WindowsAdjuster& adj() { return *sim.adjuster; }
  Calls calls() { return sim.system->Calls(); }

  std::shared_ptr<base::ManualClock> manual;
  SimulatedAdjuster sim;
};

TEST(WindowsAdjuster, WritesTheValuesOfTheArithmetic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // At increment 156250 one unit is 6.4 ppm. +10 ppm is 1.5625 units, cut to 1; the bound of 500
  // ppm is 78.125 units, cut to 78, which gives 156328 or 156172. A slew below 5 ms is capped at
  // 50 ppm, 7.8125 units, hence 156257. Below 2 ms the adjustment is switched off instead, logged
  // as "0 1". A maximum rate that is zero, negative or NaN counts as 500.
  const struct {
    const char* name;
    std::function<base::Status(WindowsAdjuster&)> op;
    const char* write;  // the one SetSystemTimeAdjustment call expected
  } cases[] = {
      {"freq +10", [](auto& a) { return a.SetFrequencyPPM(10); }, "156251 0"},
      {"freq -10", [](auto& a) { return a.SetFrequencyPPM(-10); }, "156249 0"},
      {"freq +600 clamps", [](auto& a) { return a.SetFrequencyPPM(600); }, "156328 0"},
      {"freq -600 clamps", [](auto& a) { return a.SetFrequencyPPM(-600); }, "156172 0"},
      {"freq +inf clamps", [=](auto& a) { return a.SetFrequencyPPM(inf); }, "156328 0"},
      {"freq 0", [](auto& a) { return a.SetFrequencyPPM(0); }, "156250 0"},
      {"slew 3ms capped to 50", [](auto& a) { return a.Slew(3 * Millisecond, 500); }, "156257 0"},
      {"slew -3ms", [](auto& a) { return a.Slew(-3 * Millisecond, 500); }, "156243 0"},
      {"slew 4.999999ms", [](auto& a) { return a.Slew(4999999, 500); }, "156257 0"},
      {"slew 5ms not capped", [](auto& a) { return a.Slew(5 * Millisecond, 500); }, "156328 0"},
      {"slew -5ms", [](auto& a) { return a.Slew(-5 * Millisecond, 500); }, "156172 0"},
      {"slew 2ms not disabled", [](auto& a) { return a.Slew(2 * Millisecond, 500); }, "156257 0"},
      {"slew -2ms not disabled", [](auto& a) { return a.Slew(-2 * Millisecond, 500); }, "156243 0"},
      {"slew 3ms max 30 wins", [](auto& a) { return a.Slew(3 * Millisecond, 30); }, "156254 0"},
      {"slew 20ms max 100", [](auto& a) { return a.Slew(20 * Millisecond, 100); }, "156265 0"},
      {"slew 10ms max 0 means 500", [](auto& a) { return a.Slew(10 * Millisecond, 0); }, "156328 0"},
      {"slew 10ms max -5 means 500", [](auto& a) { return a.Slew(10 * Millisecond, -5); }, "156328 0"},
      {"slew 10ms max 1000 clamps", [](auto& a) { return a.Slew(10 * Millisecond, 1000); }, "156328 0"},
      {"slew 10ms max NaN means 500", [=](auto& a) { return a.Slew(10 * Millisecond, nan); }, "156328 0"},
      {"slew 1.5ms disables", [](auto& a) { return a.Slew(1500 * base::Microsecond, 500); }, "0 1"},
      {"slew -1.999999ms disables", [](auto& a) { return a.Slew(-1999999, 30); }, "0 1"},
      {"slew 0 disables", [](auto& a) { return a.Slew(0, 0); }, "0 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(c.op(f.adj()).ok());
    // Comparing the whole log also proves the order, query then privilege then write, and that
    // there is no second write.
    EXPECT_EQ(f.calls(), (Calls{kGet, kPriv, std::string("SetSystemTimeAdjustment ") + c.write}));
    const bool disable = std::string(c.write) == "0 1";
    EXPECT_EQ(f.sim.clock->Disabled(), disable);
  }
}

TEST(WindowsAdjuster, ZeroIncrement) {
  Fixture f(0);
  // The increment stays 0 while the adjustment reads 156250, which separates code that uses one
  // from code that uses the other.
  f.sim.clock->SetTimeAdjustment(156250, false);
  f.sim.system->ClearCalls();
  // Slew falls back on the adjustment as its base...
  ASSERT_TRUE(f.adj().Slew(3 * Millisecond, 500).ok());
  EXPECT_EQ(f.calls(), (Calls{kGet, kPriv, "SetSystemTimeAdjustment 156257 0"}));
  // ...the frequency setting does not, and writes nothing.
  f.sim.system->ClearCalls();
  base::Status s = f.adj().SetFrequencyPPM(10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "unknown period");
  // The query alone is logged: the zero increment is noticed before the privilege is enabled.
  EXPECT_EQ(f.calls(), Calls{kGet});
  EXPECT_EQ(f.adj().GetFrequencyPPM().error().Message(), "unknown period");

  // Both zero: nothing to slew against.
  f.sim.clock->SetTimeAdjustment(0, false);
  f.sim.system->ClearCalls();
  s = f.adj().Slew(3 * Millisecond, 500);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "system time adjustment period is zero");
  EXPECT_EQ(f.calls(), Calls{kGet});
}

TEST(WindowsAdjuster, ReadsTheSystemAnewOnEveryCall) {
  Fixture f(100000);  // another clock-interrupt period
  ASSERT_TRUE(f.adj().SetFrequencyPPM(100).ok());
  EXPECT_EQ(f.sim.clock->Adjustment(), 100010u);
  // The base is the increment, not the value written last.
  ASSERT_TRUE(f.adj().SetFrequencyPPM(100).ok());
  // 100 ppm of 100000 is 10 units. Had the second call built on the 100010 already written, the
  // result would be 100020.
  EXPECT_EQ(f.sim.clock->Adjustment(), 100010u);
  f.sim.clock->SetIncrement(200000);
  ASSERT_TRUE(f.adj().Slew(10 * Millisecond, 500).ok());
  // 10 ms asks for 500 ppm, which is 100 units of the new increment; the 100 ppm set under the old
  // increment does not show in the value.
  EXPECT_EQ(f.sim.clock->Adjustment(), 200100u);
  // The privilege is enabled anew each time.
  int privileges = 0;
  for (const auto& c : f.calls()) privileges += c == kPriv;
  // Two frequency settings and one slew, each of which wrote once.
  EXPECT_EQ(privileges, 3);
}

TEST(SlewRatePPM, IsTheRateSlewApplies) {
  // The rate is the offset spread over 10 s, so 100 us gives 10 ppm and 7 ms would give 700, held
  // to 500. Below 5 ms the cap is 50 ppm: 3 ms would give 300 but yields 50. A smaller maximum
  // from the caller still wins, as with 30, and the sign follows the offset.
  const struct {
    base::Duration offset;
    double maxRate, want;
  } cases[] = {
      {3 * Millisecond, 500, 50},       {-3 * Millisecond, 500, -50},   {3 * Millisecond, 30, 30},
      {100 * base::Microsecond, 500, 10}, {-100 * base::Microsecond, 500, -10},
      {20 * Millisecond, 100, 100},     {7 * Millisecond, 500, 500},
      {-20 * Millisecond, 0, -500},     {Second, 1e9, 500},             {5 * Millisecond, 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const double rate = SlewRatePPM(c.offset, c.maxRate);
    EXPECT_DOUBLE_EQ(rate, c.want);
    // Slew switches the adjustment off below 2 ms, so there is no written value to compare with
    // the rate.
    if (absDuration(c.offset) < 2 * Millisecond) continue;
    Fixture f;
    ASSERT_TRUE(f.adj().Slew(c.offset, c.maxRate).ok());
    // The cast comes before the subtraction because the adjustment is unsigned: 156243 - 156250
    // would wrap instead of giving -7. Truncation matches the write, where -50 ppm is -7.8125
    // units and becomes -7.
    EXPECT_EQ(static_cast<double>(f.sim.clock->Adjustment()) - 156250, std::trunc(rate * 156250 / 1e6));
  }
}

TEST(WindowsAdjuster, StepFillsTheTargetDay) {
  // In the first row 12:00:00.9995 plus 2.5 s is 12:00:03.4995, so the step waits 0.5 ms and
  // writes .500. In the second the target is 11:59:59.9998, and a wait of 0.2 ms brings it to
  // 12:00:00.000. The other targets are whole milliseconds and test the carry into day, month and
  // year.
  const struct {
    const char* name;
    base::Instant start;
    base::Duration offset;
    const char* want;
  } cases[] = {
      // SYSTEMTIME holds whole milliseconds: the step waits out the half.
      {"sub-ms waited out", utc(2024, 5, 1, 12, 0, 0, 999500000), 2500 * Millisecond,
       "2024-05-01 12:00:03.500"},
      {"sub-ms waited out backwards", utc(2024, 5, 1, 12, 0, 0, 300000), -500 * base::Microsecond,
       "2024-05-01 12:00:00.000"},
      {"midnight", utc(2024, 5, 1, 23, 59, 59, 500000000), Second, "2024-05-02 00:00:00.500"},
      {"month end", utc(2023, 4, 30, 23, 59, 59), 2 * Second, "2023-05-01 00:00:01.000"},
      {"into a leap day", utc(2024, 2, 28, 23, 59, 59), Second, "2024-02-29 00:00:00.000"},
      {"out of a leap day", utc(2024, 2, 29, 23, 59, 59), Second, "2024-03-01 00:00:00.000"},
      {"no leap day", utc(2023, 2, 28, 23, 59, 59), Second, "2023-03-01 00:00:00.000"},
      {"year end", utc(2024, 12, 31, 23, 59, 59, 999000000), Millisecond, "2025-01-01 00:00:00.000"},
      {"back over a year end", utc(2025, 1, 1, 0, 0, 0, 500000000), -Second, "2024-12-31 23:59:59.500"},
      {"a day back", utc(2024, 3, 1, 6, 0, 0), -24 * base::Hour, "2024-02-29 06:00:00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kDefaultIncrement, c.start);
    // A value that differs from the nominal 156250 shows up any reset of the adjustment by Step.
    f.sim.clock->SetTimeAdjustment(156300, false);
    f.sim.system->ClearCalls();
    // Offset() falls when the clock moves ahead of true time, so a step of +1 s makes it 1 s
    // smaller. The difference is therefore taken as before minus after.
    const base::Duration before = f.sim.clock->Offset();
    ASSERT_TRUE(f.adj().Step(c.offset).ok());
    // The step lands on its target: the clock moved by the offset.
    EXPECT_LE(std::llabs(before - f.sim.clock->Offset() - c.offset), 10 * base::Microsecond);
    // The day of the week is left 0, and the time adjustment is not touched.
    EXPECT_EQ(f.calls(), (Calls{kPriv, std::string("SetSystemTime ") + c.want + " dow 0"}));
    EXPECT_EQ(f.sim.clock->Adjustment(), 156300u);
    // The clock must read the very time that was written, so one string serves for both the logged
    // call and the reading afterwards.
    EXPECT_EQ(base::FormatLogTimestamp(base::ToUTC(f.adj().Now())), c.want);
    EXPECT_EQ(f.sim.clock->Now().UnixNanos() % Millisecond, 0);
  }
}

TEST(WindowsAdjuster, FailuresCarryTheTextsCallersLog) {
  using C = SimulatedSystem::Call;
  // The 5 is the system code that SysCode() must still return after the adjuster has put its own
  // text in front.
  const base::Error denied("Access is denied.", base::ErrorKind::Other, 5);
  // The expected texts differ by operation: Slew names the failed call in front of the message
  // when it sets a rate, but passes the bare text on when it disables; the frequency calls add
  // nothing. A refused privilege stops a rate from being written, yet is ignored before a step or
  // before disabling. The calls column shows how far each operation got, and the failing call
  // itself is logged.
  const struct {
    const char* name;
    C fail;
    std::function<base::Status(WindowsAdjuster&)> op;
    const char* want;  // nullptr: succeeds
    Calls calls;
  } cases[] = {
      {"step, privilege (ignored)", C::EnablePrivilege, [](auto& a) { return a.Step(Second); }, nullptr,
       {kPriv, "SetSystemTime 2024-05-01 12:00:01.000 dow 0"}},
      {"step, set time", C::SetSystemTime, [](auto& a) { return a.Step(Second); },
       "SetSystemTime failed: Access is denied.", {kPriv, "SetSystemTime 2024-05-01 12:00:01.000 dow 0"}},
      {"slew, query", C::GetSystemTimeAdjustment, [](auto& a) { return a.Slew(Second, 500); },
       "GetSystemTimeAdjustment: Access is denied.", {kGet}},
      {"slew, disabling", C::SetSystemTimeAdjustment, [](auto& a) { return a.Slew(Millisecond, 500); },
       "Access is denied.", {kGet, kPriv, "SetSystemTimeAdjustment 0 1"}},
      {"slew, privilege before disabling (ignored)", C::EnablePrivilege,
       [](auto& a) { return a.Slew(Millisecond, 500); }, nullptr, {kGet, kPriv, "SetSystemTimeAdjustment 0 1"}},
      {"slew, privilege", C::EnablePrivilege, [](auto& a) { return a.Slew(Second, 500); },
       "enable SeSystemtimePrivilege: Access is denied.", {kGet, kPriv}},
      {"slew, set", C::SetSystemTimeAdjustment, [](auto& a) { return a.Slew(Second, 500); },
       "SetSystemTimeAdjustment: Access is denied.", {kGet, kPriv, "SetSystemTimeAdjustment 156328 0"}},
      {"freq, query", C::GetSystemTimeAdjustment, [](auto& a) { return a.SetFrequencyPPM(1); },
       "Access is denied.", {kGet}},
      {"freq, privilege", C::EnablePrivilege, [](auto& a) { return a.SetFrequencyPPM(100); },
       "Access is denied.", {kGet, kPriv}},
      {"freq, set", C::SetSystemTimeAdjustment, [](auto& a) { return a.SetFrequencyPPM(100); },
       "Access is denied.", {kGet, kPriv, "SetSystemTimeAdjustment 156265 0"}},
      {"frequency read, query", C::GetSystemTimeAdjustment,
       [](auto& a) -> base::Status {
         // GetFrequencyPPM returns a Result, so its error is turned into a Status to fit the
         // table's signature.
         auto r = a.GetFrequencyPPM();
         if (!r.ok()) return r.error();
         return base::Ok();
       },
       "Access is denied.", {kGet}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The failure is armed after the Fixture is built, so the setup does not run into it.
    f.sim.system->Fail(c.fail, denied);
    const base::Status s = c.op(f.adj());
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.want);
      EXPECT_EQ(s.error().SysCode(), 5);  // the system's code survives wrapping
    }
    EXPECT_EQ(f.calls(), c.calls);
  }
}

TEST(WindowsAdjuster, NewRemembersTheAdjustmentInForce) {
  Fixture f;
  f.sim.clock->SetTimeAdjustment(156300, false);
  // A second adjuster is made on the same system and clock, because the fixture's own was built
  // before 156300 was put in force.
  auto a = WindowsAdjuster::New(f.sim.system, f.sim.clock);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->OrigIncrement(), 156300u);  // the adjustment, not the increment
  EXPECT_FALSE((*a)->OrigDisabled());

  f.sim.clock->SetTimeAdjustment(0, true);
  a = WindowsAdjuster::New(f.sim.system, f.sim.clock);
  // With the adjustment off, the value remembered is 156250 and not the 0 that was passed in.
  EXPECT_EQ((*a)->OrigIncrement(), 156250u);
  EXPECT_TRUE((*a)->OrigDisabled());

  // A failed query is not reported.
  f.sim.system->Fail(SimulatedSystem::Call::GetSystemTimeAdjustment, base::Error("Access is denied."));
  a = WindowsAdjuster::New(f.sim.system, f.sim.clock);
  ASSERT_TRUE(a.ok());
  // After a failed query New still succeeds, and what it remembers is 0 and not disabled. A caller
  // cannot tell from the result that the query failed.
  EXPECT_EQ((*a)->OrigIncrement(), 0u);
  EXPECT_FALSE((*a)->OrigDisabled());
}

TEST(WindowsAdjuster, FrequencyNowAndRTC) {
  Fixture f;
  EXPECT_DOUBLE_EQ(f.adj().GetFrequencyPPM().value(), 0);
  ASSERT_TRUE(f.adj().SetFrequencyPPM(10).ok());
  EXPECT_DOUBLE_EQ(f.adj().GetFrequencyPPM().value(), 6.4);  // 1 unit of 156250 written
  ASSERT_TRUE(f.adj().SetFrequencyPPM(-600).ok());
  // -600 ppm is clamped to -500 and cut to -78 units, which reads back as -499.2 ppm. The rate
  // returned is the one written, not the one asked for.
  EXPECT_DOUBLE_EQ(f.adj().GetFrequencyPPM().value(), -78.0 / 156250 * 1e6);
  // Too small to slew: back to the frequency correction, not to the
  // normal rate, which the adjustment switched off would give.
  ASSERT_TRUE(f.adj().Slew(0, 500).ok());
  EXPECT_DOUBLE_EQ(f.adj().GetFrequencyPPM().value(), -78.0 / 156250 * 1e6);

  f.manual->Advance(10 * Second);
  EXPECT_EQ(f.adj().Now(), f.sim.clock->Now());
  const base::Duration before = f.sim.clock->Offset();
  ASSERT_TRUE(f.adj().Step(-3 * Second).ok());
  // Stepping the clock back by 3 s makes Offset() 3 s larger, so here the difference is after
  // minus before.
  EXPECT_LE(std::llabs(f.sim.clock->Offset() - before - 3 * Second), 10 * base::Microsecond);

  f.sim.system->ClearCalls();
  EXPECT_TRUE(f.adj().SyncRTC().ok());
  // SyncRTC reports success without making any system call.
  EXPECT_TRUE(f.calls().empty());
}

TEST(WindowsAdjuster, NaNFrequencyWritesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN passes through comparisons as false, so a plain clamp might let it reach the conversion to
  // an integer. Only the rate is refused this way: an infinite rate is clamped, and a NaN limit
  // means 500.
  const std::function<base::Status(WindowsAdjuster&)> ops[] = {
      [=](auto& a) { return a.SetFrequencyPPM(nan); },
      [=](auto& a) { return a.SetRatePPM(nan, 83333); },
      [=](auto& a) { return a.SetRatePPM(nan, nan); },
  };
  for (const auto& op : ops) {
    Fixture f;
    const base::Status s = op(f.adj());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "frequency correction is not a number");
    // The rate is refused even before the system is queried.
    EXPECT_TRUE(f.calls().empty());
    EXPECT_EQ(f.sim.clock->Adjustment(), 156250u);
  }
}

// SetRatePPM is SetFrequencyPPM's arithmetic within a bound of its caller's
// choosing, up to 10 %.
TEST(WindowsAdjuster, RateBeyondTheFrequencyBound) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The limit bounds the rate first, and 10 % bounds the limit. +83333 ppm is 13020.78 units, cut
  // to 13020 and written as 169270; -83333 becomes 143230, not 143229. At 10 % the change is 15625
  // units, giving 171875 or 140625. With an increment of 1, -10 % is cut to no change, so 1 is
  // written.
  const struct {
    const char* name;
    std::uint32_t increment;
    double ppm, limit;
    const char* write;  // the one SetSystemTimeAdjustment call expected
  } cases[] = {
      {"+10 as a frequency", kDefaultIncrement, 10, 83333, "156251 0"},
      {"limit 500 is the frequency's clamp", kDefaultIncrement, 600, 500, "156328 0"},
      {"limit 0 means 500", kDefaultIncrement, 600, 0, "156328 0"},
      {"limit -1 means 500", kDefaultIncrement, -600, -1, "156172 0"},
      {"limit NaN means 500", kDefaultIncrement, 600, nan, "156328 0"},
      {"a smaller limit holds", kDefaultIncrement, 300, 100, "156265 0"},
      {"+600 within 1000", kDefaultIncrement, 600, 1000, "156343 0"},
      {"+83333", kDefaultIncrement, 83333, 83333, "169270 0"},
      {"-83333, truncated towards zero", kDefaultIncrement, -83333, 83333, "143230 0"},
      {"+200000 clamps to the limit", kDefaultIncrement, 2e5, 83333, "169270 0"},
      {"a limit above 10 % is 10 %", kDefaultIncrement, 1e6, 1e6, "171875 0"},
      {"-inf at an infinite limit", kDefaultIncrement, -inf, inf, "140625 0"},
      {"-10 % of a unit still writes 1", 1, -1e6, 1e6, "1 0"},
      // 32 bits hold 4294967295: the rate stops where the value and the
      // neighbour above it still fit, and at the largest increment at 0.
      {"+10 % of 4 x 10^9 stops at 32 bits", 4'000'000'000u, 1e5, 1e5, "4294967294 0"},
      {"the largest increment", 4294967295u, 1e5, 1e5, "4294967295 0"},
      {"slower at the largest increment", 4294967295u, -1e5, 1e5, "3865470566 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.increment);
    ASSERT_TRUE(f.adj().SetRatePPM(c.ppm, c.limit).ok());
    EXPECT_EQ(f.calls(), (Calls{kGet, kPriv, std::string("SetSystemTimeAdjustment ") + c.write}));
    // Maintain keeps such a value within 32 bits, never wrapping to a small one.
    for (int i = 0; i < 20; ++i) {
      f.manual->Advance(Second);
      ASSERT_TRUE(f.adj().Maintain(Second).ok());
      // The value must stay on the side of the increment that the sign of the rate asks for. A sum
      // that wrapped past 32 bits would come out far below the increment and fail here.
      if (c.ppm > 0) {
        EXPECT_GE(f.sim.clock->Adjustment(), c.increment);
      } else {
        EXPECT_LE(f.sim.clock->Adjustment(), c.increment);
      }
    }
  }
}

// An adjuster without a wider range keeps its own ±500.
TEST(Adjuster, RateFallsBackOnTheFrequency) {
  // SetRatePPM is left out on purpose of the overrides, so the call below runs the base class
  // version; the rest are stubs that the abstract class needs.
  struct Recorder final : Adjuster {
    base::Result<double> GetFrequencyPPM() override { return 0.0; }
    base::Instant Now() override { return base::Instant(); }
    base::Status SetFrequencyPPM(double ppm) override {
      set.push_back(ppm);
      return base::Ok();
    }
    base::Status Slew(base::Duration, double) override { return base::Ok(); }
    base::Status Step(base::Duration) override { return base::Ok(); }
    base::Status SyncRTC() override { return base::Ok(); }
    std::vector<double> set;
  } r;
  ASSERT_TRUE(r.SetRatePPM(900, 83333).ok());
  // The rate is handed on as it came, 900 and not 500: holding it to a bound is left to
  // SetFrequencyPPM.
  EXPECT_EQ(r.set, std::vector<double>{900});
}

// How far the clock has run ahead of true time since the fixture began.
double gainedNs(Fixture& f, base::Duration offsetAtStart) {
  // A falling Offset() means a clock that gains, so the result is positive for a positive rate.
  return static_cast<double>(offsetAtStart - f.sim.clock->Offset());
}

// One write holds whole units only (6.4 ppm at increment 156250); Maintain
// moves the value between the two neighbours so that the average is right.
TEST(WindowsAdjuster, LegacyDitherHoldsTheFrequencyOnAverage) {
  const struct {
    double ppm;
    double limit;  // 0: SetFrequencyPPM, else SetRatePPM within it
  } cases[] = {{-30.0, 0}, {10.0, 0}, {0.3, 0}, {-499.9, 0},
               {1234.5, 83333}, {83332.9, 83333}, {-99999.9, 1e5}};
  for (const auto& c : cases) {
    const double ppm = c.ppm;
    SCOPED_TRACE(ppm);
    Fixture f;
    const base::Duration start = f.sim.clock->Offset();
    ASSERT_TRUE((c.limit == 0 ? f.adj().SetFrequencyPPM(ppm) : f.adj().SetRatePPM(ppm, c.limit)).ok());
    // Floor, not truncation, gives the lower neighbour for either sign. -30 ppm wishes for
    // 156245.3125, so the value may be 156245 or 156246, the upper one for about 31 % of the time.
    const auto lo = static_cast<std::uint32_t>(std::floor(156250 * (1 + ppm / 1e6)));
    for (int i = 0; i < 3600; ++i) {
      f.manual->Advance(Second);
      ASSERT_TRUE(f.adj().Maintain(Second).ok());
      const std::uint32_t v = f.sim.clock->Adjustment();
      ASSERT_TRUE(v == lo || v == lo + 1) << v << " at " << i;
    }
    // Within 0.01 ppm over the hour, and never far off on the way.
    EXPECT_NEAR(gainedNs(f, start) / 3600e9 * 1e6, ppm, 0.01);
  }
}

// A rate is a correction its caller keeps books of: what the rounding of
// one rate still owes the clock is paid under the next one, not lost at the
// change. Here each rate leaves half a precise unit over (3.2 ns a second),
// which the precise calls' rounding owes for minutes before it pays; a
// change every 290 s lost up to a microsecond each time, 5.6 us in the
// hour.
TEST(WindowsAdjuster, RateChangesKeepWhatTheRoundingOwes) {
  Fixture f(kDefaultIncrement, utc(2024, 5, 1, 12, 0, 0), SimulatedAPI::Precise);
  const base::Duration start = f.sim.clock->Offset();
  const double rates[] = {10.0032, 20.0032};  // 1562.5 and 3125.5 units
  double intendedNs = 0;
  for (int i = 0; i < 3600; ++i) {
    if (i % 290 == 0) {
      ASSERT_TRUE(f.adj().SetRatePPM(rates[(i / 290) % 2], 83333).ok());
    }
    intendedNs += rates[(i / 290) % 2] * 1e3;  // ppm over 1 s, in ns
    f.manual->Advance(Second);
    ASSERT_TRUE(f.adj().Maintain(Second).ok());
  }
  EXPECT_NEAR(gainedNs(f, start), intendedNs, 1100);  // what the hold may owe
}

// A caller that sleeps until MaintainDue loses nothing: called every second
// anyway, Maintain writes exactly when the call before foretold, and the
// rate read back is the one written.
TEST(WindowsAdjuster, MaintainDueForetellsMaintainsWrites) {
  const struct {
    const char* name;
    SimulatedAPI api;
    std::function<base::Status(WindowsAdjuster&)> op;
    bool writes;  // within the run at all
  } cases[] = {
      {"legacy 0.3 ppm", SimulatedAPI::Legacy, [](auto& a) { return a.SetFrequencyPPM(0.3); }, true},
      {"legacy -30.9 ppm", SimulatedAPI::Legacy, [](auto& a) { return a.SetFrequencyPPM(-30.9); }, true},
      {"legacy 6.4 ppm, one whole unit", SimulatedAPI::Legacy, [](auto& a) { return a.SetFrequencyPPM(6.4); }, false},
      {"legacy slew 10 ms", SimulatedAPI::Legacy, [](auto& a) { return a.Slew(10 * Millisecond, 500); }, true},
      {"legacy slew -3 ms on 2 ppm", SimulatedAPI::Legacy,
       [](auto& a) {
         (void)a.SetFrequencyPPM(2);
         // The slew rides on the correction set just before: 2 - 50 gives -48 ppm, or -7.5 units,
         // which whole units can hold only on average.
         return a.Slew(-3 * Millisecond, 500);
       },
       true},
      {"precise 0.3 ppm", SimulatedAPI::Precise, [](auto& a) { return a.SetFrequencyPPM(0.3); }, true},
      {"precise rate 1234.5 ppm", SimulatedAPI::Precise, [](auto& a) { return a.SetRatePPM(1234.5, 83333); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kDefaultIncrement, utc(2024, 5, 1, 12, 0, 0), c.api);
    EXPECT_TRUE(f.adj().MaintainDue(Second, base::Instant()).IsZero());  // nothing of its own in force
    EXPECT_EQ(f.adj().WrittenRatePPM(), 0);
    ASSERT_TRUE(c.op(f.adj()).ok());
    // Reads the value from the simulated clock rather than the adjuster, so that the adjuster's
    // forecast is checked against what is really in force.
    auto value = [&] {
      return c.api == SimulatedAPI::Precise ? f.sim.clock->PreciseState().adjustment
                                            : std::uint64_t{f.sim.clock->State().adjustment};
    };
    auto rate = [&] {
      // Precise values are counted in finer units, so the increment is scaled likewise before the
      // ratio is taken.
      const double inc = c.api == SimulatedAPI::Precise ? 156250.0 * kPreciseUnitsPer100ns : 156250.0;
      return (static_cast<double>(value()) - inc) * 1e6 / inc;
    };
    EXPECT_DOUBLE_EQ(f.adj().WrittenRatePPM(), rate());
    base::Instant due = f.adj().MaintainDue(Second, base::Instant());
    int writes = 0;
    for (int i = 0; i < 300; ++i) {
      f.manual->Advance(Second);
      // Taken after the advance and just before Maintain, so that a change can come from Maintain
      // alone.
      const std::uint64_t before = value();
      ASSERT_TRUE(f.adj().Maintain(Second).ok());
      const bool wrote = value() != before;
      writes += wrote ? 1 : 0;
      const base::Instant now = f.sim.clock->Now();
      // This holds both ways: no write before the foretold time, and no foretold time that passes
      // without one. An unset due means that no write is expected at all.
      ASSERT_EQ(wrote, !due.IsZero() && !now.Before(due)) << "at " << i;
      EXPECT_DOUBLE_EQ(f.adj().WrittenRatePPM(), rate());
      due = f.adj().MaintainDue(Second, base::Instant());
      // A due time at or before now would make a caller that sleeps until then wake again at once,
      // without end.
      ASSERT_TRUE(due.IsZero() || due.After(now)) << "at " << i;
    }
    // 6.4 ppm is exactly one unit of 156250, so its one write is already right and Maintain has
    // nothing to alternate.
    EXPECT_EQ(writes > 0, c.writes) << writes;
  }
}

TEST(WindowsAdjuster, PreciseCallsWhereTheSystemHasThem) {
  const std::string kGetP = "GetSystemTimeAdjustmentPrecise";
  // The base here is 156250000, a thousand times finer than the legacy value. +10 ppm is 1562.5
  // units, cut to 1562, where the legacy call could write just 1 of its larger units. Clamps, the
  // 50 ppm cap and switching off below 2 ms are the same as for the legacy calls.
  const struct {
    const char* name;
    std::function<base::Status(WindowsAdjuster&)> op;
    const char* write;
  } cases[] = {
      {"freq +10", [](auto& a) { return a.SetFrequencyPPM(10); }, "156251562 0"},
      {"freq -600 clamps", [](auto& a) { return a.SetFrequencyPPM(-600); }, "156171875 0"},
      {"slew 3ms capped to 50", [](auto& a) { return a.Slew(3 * Millisecond, 500); }, "156257812 0"},
      {"slew -20ms", [](auto& a) { return a.Slew(-20 * Millisecond, 500); }, "156171875 0"},
      {"slew 1.5ms disables", [](auto& a) { return a.Slew(1500 * base::Microsecond, 500); }, "0 1"},
      {"rate +83333", [](auto& a) { return a.SetRatePPM(83333, 83333); }, "169270781 0"},
      {"rate -600 within 1000", [](auto& a) { return a.SetRatePPM(-600, 1000); }, "156156250 0"},
      {"rate at the bound", [](auto& a) { return a.SetRatePPM(2e5, 1e6); }, "171875000 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kDefaultIncrement, utc(2024, 5, 1, 12, 0, 0), SimulatedAPI::Precise);
    EXPECT_TRUE(f.adj().Precise());
    ASSERT_TRUE(c.op(f.adj()).ok());
    // Both the query and the write must use the precise form; mixing the two would mix values in
    // different units.
    EXPECT_EQ(f.calls(), (Calls{kGetP, kPriv, std::string("SetSystemTimeAdjustmentPrecise ") + c.write}));
  }
  // The rate is the ratio of the two values: 10 ppm to 0.0064 ppm, not 6.4.
  Fixture f(kDefaultIncrement, utc(2024, 5, 1, 12, 0, 0), SimulatedAPI::Precise);
  ASSERT_TRUE(f.adj().SetFrequencyPPM(10).ok());
  EXPECT_NEAR(f.adj().GetFrequencyPPM().value(), 10, 0.0064);
  EXPECT_NEAR(f.sim.clock->RatePPM(), 10, 0.0064);
  // Where the system lacks them, the legacy calls alone.
  Fixture legacy;
  EXPECT_FALSE(legacy.adj().Precise());
}

// A slew rides on the frequency correction and lasts until its offset has
// been removed, though one write holds its rate only to a unit.
TEST(WindowsAdjuster, SlewAddsToTheFrequencyAndRemovesItsWholeOffset) {
  // The two rates are added before they are turned into units: 500 on 100 ppm is 600, 93.75 units,
  // written as 156343. The sum is not held to 500. For -7 ms on -30 ppm it is -530 ppm, -82.8125
  // units, written as 156168.
  const struct {
    const char* name;
    double freq;
    base::Duration offset;
    const char* first;  // the first write of the slew
  } cases[] = {
      {"3 ms at 50 ppm, written as 44.8", 0, 3 * Millisecond, "156257 0"},
      {"50 ms at 500 ppm on +100 ppm", 100, 50 * Millisecond, "156343 0"},
      {"-7 ms on -30 ppm", -30, -7 * Millisecond, "156168 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.adj().SetFrequencyPPM(c.freq).ok());
    const base::Duration start = f.sim.clock->Offset();
    f.sim.system->ClearCalls();
    ASSERT_TRUE(f.adj().Slew(c.offset, 500).ok());
    EXPECT_EQ(f.calls(), (Calls{kGet, kPriv, std::string("SetSystemTimeAdjustment ") + c.first}));
    // 200 s is enough for each slew to finish: 3 ms at 50 ppm takes 60 s, 50 ms at 500 ppm takes
    // 100 s and 7 ms takes 14 s.
    for (int i = 0; i < 200; ++i) {
      f.manual->Advance(Second);
      ASSERT_TRUE(f.adj().Maintain(Second).ok());
    }
    // The offset and 200 s of the frequency correction, to 10 us.
    EXPECT_NEAR(gainedNs(f, start), static_cast<double>(c.offset) + c.freq * 200e3, 10e3);
    // The slew is over: the frequency correction's neighbours again.
    const double wish = 156250 * (1 + c.freq / 1e6);
    EXPECT_LE(std::fabs(f.sim.clock->Adjustment() - wish), 1.0);
  }
}

// What another writer put in force is left alone until the next request.
TEST(WindowsAdjuster, MaintainLeavesAnotherWritersValue) {
  Fixture f;
  ASSERT_TRUE(f.adj().SetFrequencyPPM(10).ok());
  // Set on the clock directly, behind the adjuster's back, as another program would do it.
  f.sim.clock->SetTimeAdjustment(156300, false);
  f.sim.system->ClearCalls();
  for (int i = 0; i < 10; ++i) {
    f.manual->Advance(Second);
    ASSERT_TRUE(f.adj().Maintain(Second).ok());
  }
  EXPECT_EQ(f.sim.clock->Adjustment(), 156300u);
  // rfind with position 0 matches at the start of the string alone, so it tests for a prefix.
  // Queries begin with "Get" and are allowed.
  for (const auto& c : f.calls()) EXPECT_EQ(c.rfind("SetSystemTimeAdjustment", 0), std::string::npos) << c;
  // A step ends a slew in force and gives the frequency back first.
  ASSERT_TRUE(f.adj().SetFrequencyPPM(10).ok());
  ASSERT_TRUE(f.adj().Slew(10 * Millisecond, 500).ok());
  // The slew's 500 ppm on the correction's 10 make 510 ppm, 79.6875 units, cut to 79. After the
  // step the 10 ppm are left, which is the single unit checked below.
  EXPECT_EQ(f.sim.clock->Adjustment(), 156329u);
  ASSERT_TRUE(f.adj().Step(Second).ok());
  EXPECT_EQ(f.sim.clock->Adjustment(), 156251u);
}

TEST(Helpers, AbsMinMax) {
  EXPECT_EQ(absDuration(-5), 5);
  EXPECT_EQ(absDuration(5), 5);
  // The smallest Duration has no positive counterpart, and negating it would overflow, so the
  // result is held at the largest value.
  EXPECT_EQ(absDuration(std::numeric_limits<base::Duration>::min()),
            std::numeric_limits<base::Duration>::max());
  EXPECT_EQ(minFloat(-1, 2), -1);
  EXPECT_EQ(maxFloat(-1, 2), 2);
}

}  // namespace
}  // namespace horolin::clock
