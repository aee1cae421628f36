// Leap seconds: the list file and its checks, when a leap is pending, and
// what each mode does to the clock and to the samples around it.
#include "internal/leap/leap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "internal/leap/list.h"
#include "tests/support/capture.h"

namespace horolin::leap {
namespace {

// Instants and durations are counted in nanoseconds, so plain seconds are multiplied by this
// before they are mixed with them.
constexpr std::int64_t kS = base::Second;
// 2027-07-01T00:00:00Z and 2028-01-01T00:00:00Z.
constexpr std::int64_t kJuly2027 = 1814400000;
constexpr std::int64_t kJan2028 = 1830297600;

// Times count seconds from 1900: 4023388800 less 2208988800 is kJuly2027. The second column is
// TAI-UTC from that time on, so 37 to 38 is an insertion and 38 to 37 a deletion. The third word
// of the hash has seven digits because its leading zero is left out. The hash covers the figures,
// so editing one of them here calls for a new hash.
const std::string kList =
    "#\tleap second list for the unit tests\n"
    "#$\t3676924802\n"
    "#@\t4041000000\n"
    "#\n"
    "3644697600\t36\t# 1 Jul 2015\n"
    "3692217600\t37\t# 1 Jan 2017\n"
    "4023388800\t38\t# 1 Jul 2027\n"
    "4039286400\t37\t# 1 Jan 2028 (a deletion)\n"
    "#\n"
    "#h\tb7762a0a c54fc9e3 b0dcbe1 317c7763 3a387a74\n";

// The text is taken by value, so kList stays as it is. It must contain from: otherwise find gives
// npos and replace throws std::out_of_range. The first occurrence is the one changed.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// The product fits in 64 bits: 1830297600 seconds make about 1.8e18 nanoseconds, and the limit is
// about 9.2e18.
base::Instant at(std::int64_t unixSeconds, base::Duration plus = 0) {
  return base::Instant::FromUnixNanos(unixSeconds * kS + plus);
}

TEST(LeapList, ReadsEntriesExpiryAndChecksTheHash) {
  auto list = ParseList(kList);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->entries.size(), 4u);
  EXPECT_EQ(list->entries[2].unixSeconds, kJuly2027);
  EXPECT_EQ(list->entries[2].taiMinusUTC, 38);
  EXPECT_EQ(list->expiresUnix, 4041000000 - kNTPToUnixSeconds);
  // Written with the leading zero, the same hash.
  EXPECT_TRUE(ParseList(replaced(kList, " b0dcbe1", " 0b0dcbe1")));

  auto next = NextListed(*list, at(kJuly2027 - 3600).UnixNanos());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->unixSeconds, kJuly2027);
  EXPECT_EQ(next->sign, 1);
  // At the very instant of an entry that entry is already past, so the following one is returned;
  // at the last entry there is none.
  next = NextListed(*list, at(kJuly2027).UnixNanos());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->unixSeconds, kJan2028);
  EXPECT_EQ(next->sign, -1);
  EXPECT_FALSE(NextListed(*list, at(kJan2028).UnixNanos()));
}

TEST(LeapList, RefusesDamagedFiles) {
  // Damage to the format, the order or the size of a change is reported for what it is. A changed
  // figure that still makes sense is left to the hash: 3692217601 still lies between its
  // neighbours and still goes from 36 to 37.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      // One figure changed, in data, in the expiry, in the last-update line.
      {replaced(kList, "4023388800\t38", "4023388800\t39"), "line 7: TAI-UTC changes by more than one second"},
      {replaced(kList, "3692217600\t37", "3692217601\t37"), "does not match"},
      {replaced(kList, "#@\t4041000000", "#@\t4041000001"), "does not match"},
      {replaced(kList, "#$\t3676924802", "#$\t3676924801"), "does not match"},
      {replaced(kList, "#@\t4041000000\n", ""), "no expiry line (#@)"},
      {replaced(kList, "#h\tb7762a0a", "# \tb7762a0a"), "no hash line (#h)"},
      {replaced(kList, "3a387a74", "3a387a74 1"), "line 10: the hash (#h) is not five hexadecimal words"},
      {replaced(kList, "4039286400\t37", "4039286400"), "line 8: not a time and a TAI-UTC difference"},
      {replaced(kList, "4039286400\t37", "4023388800\t37"), "line 8: times do not increase"},
  };
  for (const auto& c : cases) {
    auto list = ParseList(c.text);
    ASSERT_FALSE(list) << c.error;
    EXPECT_NE(list.error().Message().find(c.error), std::string::npos) << list.error().Message();
  }
}

struct Fixture {
  // Must stay ahead of log: members are initialised in the order of declaration, and log is built
  // from out. The tests likewise declare the Fixture before the Keeper that is handed its logger,
  // so that it is destroyed after it.
  std::shared_ptr<test::CaptureWriter> out = std::make_shared<test::CaptureWriter>();
  std::shared_ptr<logging::Logger> log = logging::Logger::New(out, true);
};

TEST(LeapKeeper, PendingOnlyByAMajorityOfTwoOrMoreOnTheLastDay) {
  // A Vote gives the sources announcing an insertion, those announcing a deletion, and the total.
  // More than half must agree, and at least two: 1 of 1 fails the second rule, 2 of 4 the first.
  // 1811808000 - 3600 is 23:00 on 31 May, the end of a month in which no leap is made.
  const struct {
    const char* name;
    std::int64_t when;
    Vote vote;
    bool enough;
    int sign;  // 0: nothing pending
  } cases[] = {
      {"one source alone", kJuly2027 - 3600, {1, 0, 1}, true, 0},
      {"two of three", kJuly2027 - 3600, {2, 0, 3}, true, 1},
      {"two of four is no majority", kJuly2027 - 3600, {2, 0, 4}, true, 0},
      {"deletion, three of four", kJan2028 - 3600, {0, 3, 4}, true, -1},
      {"split two and two", kJuly2027 - 3600, {2, 2, 4}, true, 0},
      {"the day before the last", kJuly2027 - 86400 - 3600, {4, 0, 4}, true, 0},
      {"the last day of a month that has none", 1811808000 - 3600, {4, 0, 4}, true, 0},  // 2027-06-01
      {"too few survivors", kJuly2027 - 3600, {2, 0, 2}, false, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    Keeper k(Mode::Step, std::nullopt, "", *f.log);
    // Tick returns the step to make now, not the one planned, so it is 0 an hour ahead even in the
    // cases that arm a leap; the plan shows in Report.
    EXPECT_EQ(k.Tick(at(c.when), c.vote, c.enough), 0) << c.name;
    const Status s = k.Report(at(c.when));
    EXPECT_EQ(s.pending, c.sign != 0) << c.name;
    if (c.sign == 0) continue;
    EXPECT_EQ(s.sign, c.sign) << c.name;
    EXPECT_EQ(s.from, "sources") << c.name;
    EXPECT_EQ(f.out->Count("[INFO] leap second pending: "), 1) << c.name;
  }
}

TEST(LeapKeeper, StepModeStepsOnceAtTheLeapAndDropsSamplesAcrossIt) {
  for (const int sign : {1, -1}) {
    Fixture f;
    Keeper k(Mode::Step, std::nullopt, "", *f.log);
    const std::int64_t midnight = sign > 0 ? kJuly2027 : kJan2028;
    // An insertion repeats 23:59:59, so the clock goes back on reaching midnight. A deletion
    // leaves that second out, so the clock goes forward one second sooner, on reaching 23:59:59.
    const std::int64_t leapAt = sign > 0 ? midnight : midnight - 1;  // 23:59:59 is deleted
    const Vote v{sign > 0 ? 3 : 0, sign < 0 ? 3 : 0, 3};
    EXPECT_EQ(k.Tick(at(midnight - 7200), v, true), 0);
    EXPECT_EQ(k.NextWake(at(midnight - 7200)), at(leapAt));
    EXPECT_EQ(k.Tick(at(leapAt, -1), v, true), 0);
    EXPECT_EQ(k.Tick(at(leapAt), v, true), sign > 0 ? -kS : kS);
    // Tick only returns the step; its outcome is told to the keeper through Stepped. After an
    // insertion the clock reaches midnight a second time, and the leap must not be made again
    // then.
    k.Stepped(true, "");
    EXPECT_EQ(k.Tick(at(leapAt, 1), v, true), 0) << "one step only";
    EXPECT_TRUE(f.out->Contains(sign > 0 ? "[INFO] leap second inserted: clock stepped back by 1s"
                                         : "[INFO] leap second deleted: clock stepped forward by 1s"));
    // Samples near the leap are dropped, those further off kept as they are.
    EXPECT_FALSE(k.Sample(at(leapAt, -2 * kS), at(leapAt, -1 * kS), 123));
    // Like the sample before it, this one lies wholly on one side of the leap and is dropped for
    // being within a few seconds of it. Four to five seconds away is far enough.
    EXPECT_FALSE(k.Sample(at(leapAt, 2 * kS), at(leapAt, 3 * kS), 123));
    EXPECT_EQ(k.Sample(at(leapAt, -5 * kS), at(leapAt, -4 * kS), 123), 123);
    EXPECT_EQ(k.RatePPM(at(leapAt, -kS)), 0);
    // Over a few seconds after it, and not armed again for that midnight
    // while the sources still say so.
    EXPECT_EQ(k.Tick(at(leapAt, 4 * kS), v, true), 0);
    EXPECT_FALSE(k.Report(at(leapAt, 4 * kS)).pending);
    // The same sample that was refused above is taken now, because the Tick four seconds after the
    // leap has closed it.
    EXPECT_EQ(k.Sample(at(leapAt, 2 * kS), at(leapAt, 3 * kS), 123), 123);
  }
}

// A smeared clock started at w0 reads s = w0 + (t - w0)(1 - sign/86400)
// at continuous time t; UTC is t, less sign seconds from the leap on. The
// correction must be exactly smeared minus UTC, and the clock's rate the
// smear's.
TEST(LeapKeeper, SmearCorrectionIsSmearedTimeMinusUTC) {
  for (const int sign : {1, -1}) {
    const std::int64_t midnight = kJuly2027;
    const std::int64_t leapAt = (sign > 0 ? midnight : midnight - 1) * kS;
    const std::int64_t w0 = midnight * kS - 12 * base::Hour;
    double worst = 0;
    for (std::int64_t t = w0 - base::Hour; t < w0 + 25 * base::Hour; t += 7 * base::Minute + 13 * kS) {
      // Time spent inside the 24-hour smear: held at 0 before it and at 86400 s after it.
      const double dt = static_cast<double>(std::clamp<std::int64_t>(t - w0, 0, 86400 * kS));
      // With an insertion, six hours in, s is 0.25 s behind t while UTC is t: the correction is
      // -0.25 s. Eighteen hours in, s is 0.75 s behind and UTC a whole second: it is +0.25 s. The
      // largest value, half a second, falls at the leap, where the sign turns.
      const auto s = static_cast<std::int64_t>(static_cast<double>(w0) + (t < w0 ? t - w0 : 0) +
                                               dt * (1 - sign / 86400.0) + (t > w0 + 86400 * kS ? t - w0 - 86400 * kS : 0));
      const std::int64_t utc = t - (t >= leapAt ? sign * kS : 0);
      // The correction is asked for at s, the smeared clock's own reading, and not at t.
      const base::Duration c = Keeper::SmearCorrection(s, w0, midnight, sign);
      worst = std::max(worst, std::fabs(static_cast<double>(c - (s - utc))));
      EXPECT_LE(std::llabs(c), kS / 2 + base::Microsecond);
    }
    // Equality to the nanosecond cannot be asked for: near 1.8e18 neighbouring doubles are 256
    // apart, so the expected value is itself rounded.
    EXPECT_LT(worst, 2000.0) << "sign " << sign << ": within 2 us";
  }
}

TEST(LeapKeeper, SmearModeRunsAtTheSmearRateAndNeverSteps) {
  Fixture f;
  Keeper k(Mode::Smear, std::nullopt, "", *f.log);
  const Vote v{2, 0, 3};
  const std::int64_t midnight = kJuly2027;
  EXPECT_EQ(k.Tick(at(midnight - 20 * 3600), v, true), 0);
  EXPECT_EQ(k.RatePPM(at(midnight - 20 * 3600)), 0);
  // The smear spans 12 hours on either side of midnight. The leap is known 20 hours ahead, so the
  // next thing to wake for is the start of the smear.
  EXPECT_EQ(k.NextWake(at(midnight - 20 * 3600)), at(midnight - 12 * 3600));
  EXPECT_FALSE(k.RateChanged(at(midnight - 20 * 3600)));
  EXPECT_EQ(k.Tick(at(midnight - 12 * 3600), v, true), 0);
  EXPECT_TRUE(k.RateChanged(at(midnight - 12 * 3600)));
  // One second spread over a day is 1e6 / 86400 = 11.574074 ppm, negative because an inserted
  // second makes the clock run slow. The end in the message is 11:59:59 and not 12:00:00, as the
  // clock has by then lost its second.
  EXPECT_NEAR(k.RatePPM(at(midnight - 12 * 3600)), -11.574074, 1e-6);
  EXPECT_TRUE(f.out->Contains("[INFO] leap second smear began: the clock runs 11.574ppm slow until "
                              "2027-07-01T11:59:59Z, and never steps"));
  // Every tick through the leap: no step.
  for (std::int64_t t = midnight - 10; t < midnight + 10; ++t) EXPECT_EQ(k.Tick(at(t), {0, 0, 3}, true), 0);
  // The ticks above carried votes without any announcement, and the smear goes on regardless.
  // Eighteen hours in, the clock has lost 0.75 s and UTC a whole second, which leaves the clock
  // 0.25 s ahead.
  const Status s = k.Report(at(midnight + 6 * 3600));
  EXPECT_TRUE(s.pending);
  EXPECT_TRUE(s.smearing);
  EXPECT_NEAR(s.smearSeconds, 0.25, 1e-4);
  // A sample with the servers' time after their jump, against smeared time.
  EXPECT_EQ(k.Sample(at(midnight + 6 * 3600), at(midnight + 6 * 3600), 0), k.Report(at(midnight + 6 * 3600)).smearSeconds * 1e9);
  EXPECT_EQ(k.Tick(at(midnight + 12 * 3600), {0, 0, 3}, true), 0);
  EXPECT_EQ(k.RatePPM(at(midnight + 12 * 3600)), 0);
  // True at the end as at the start: going back to 0 is also a change of rate.
  EXPECT_TRUE(k.RateChanged(at(midnight + 12 * 3600)));
  EXPECT_FALSE(k.Report(at(midnight + 12 * 3600)).pending);
  EXPECT_TRUE(f.out->Contains("[INFO] leap second smear ended: the insertion at 2027-07-01T00:00:00Z is complete"));
}

TEST(LeapKeeper, ALateAnnouncementSmearsFromThenOnAtTheSameRate) {
  Fixture f;
  Keeper k(Mode::Smear, std::nullopt, "", *f.log);
  const std::int64_t late = kJuly2027 - 6 * 3600;
  k.Tick(at(late), {3, 0, 3}, true);
  EXPECT_NEAR(k.RatePPM(at(late)), -kSmearRatePPM, 1e-9);
  // A late smear still takes a full day, in which the slow clock advances 86399 s. By its own
  // reading it is therefore still smearing at late + 86398 and done at late + 86400.
  EXPECT_NEAR(k.RatePPM(at(late + 86400 - 2)), -kSmearRatePPM, 1e-9);
  EXPECT_EQ(k.RatePPM(at(late + 86400)), 0);
  // The correction is 0 where the smear starts, so a late start brings no jump.
  EXPECT_EQ(Keeper::SmearCorrection(late * kS, late * kS, kJuly2027, 1), 0);
}

TEST(LeapKeeper, ListHasTheLastWordUntilItExpires) {
  auto list = ParseList(kList);
  ASSERT_TRUE(list);
  {
    Fixture f;
    // The votes are empty and the survivors too few in this block, so whatever becomes pending can
    // come only from the list.
    Keeper k(Mode::Step, *list, "/etc/leap-seconds.list", *f.log);
    // No source announces it: the list does, on the last day only.
    k.Tick(at(kJuly2027 - 2 * 86400), {0, 0, 0}, false);
    EXPECT_FALSE(k.Report(at(kJuly2027 - 2 * 86400)).pending);
    k.Tick(at(kJuly2027 - 3600), {0, 0, 0}, false);
    const Status s = k.Report(at(kJuly2027 - 3600));
    EXPECT_TRUE(s.pending);
    EXPECT_EQ(s.from, "leapsecfile");
    EXPECT_TRUE(f.out->Contains("[INFO] leap second pending: insertion at 2027-07-01T00:00:00Z, listed in "
                                "/etc/leap-seconds.list (leapsecmode step)"));
  }
  {
    Fixture f;
    List expired = *list;
    // Ten days before the leap is 2027-06-21, the date in the warning. The list still holds the
    // July entry, but once expired it arms nothing by itself.
    expired.expiresUnix = kJuly2027 - 86400 * 10;
    Keeper k(Mode::Step, expired, "old.list", *f.log);
    k.Tick(at(kJuly2027 - 3600), {0, 0, 3}, true);
    EXPECT_FALSE(k.Report(at(kJuly2027 - 3600)).pending);
    k.Tick(at(kJuly2027 - 3500), {3, 0, 3}, true);
    EXPECT_TRUE(k.Report(at(kJuly2027 - 3500)).pending) << "the sources, once the list has expired";
    // Two ticks came after the expiry, and the warning was given once.
    EXPECT_EQ(f.out->Count("[WARN] leapsecfile old.list expired on 2027-06-21T00:00:00Z"), 1);
  }
  {
    Fixture f;
    Keeper k(Mode::Step, *list, "good.list", *f.log);
    // A deletion announced by every source on 2027-06-30, which the list does not hold.
    k.Tick(at(kJuly2027 - 3600), {0, 3, 3}, true);
    EXPECT_EQ(k.Report(at(kJuly2027 - 3600)).sign, 1) << "the list's insertion, not the sources' deletion";
  }
}

TEST(LeapKeeper, SourcesThatStopAnnouncingCancelItUntilShortlyBefore) {
  Fixture f;
  Keeper k(Mode::Step, std::nullopt, "", *f.log);
  k.Tick(at(kJuly2027 - 7200), {2, 0, 3}, true);
  // One of three is no majority, and with almost two hours to go the plan is dropped. Losing the
  // votes 60 s before the leap, further down, changes nothing.
  k.Tick(at(kJuly2027 - 7000), {1, 0, 3}, true);
  EXPECT_FALSE(k.Report(at(kJuly2027 - 7000)).pending);
  EXPECT_TRUE(f.out->Contains("[INFO] leap second no longer announced: the insertion at 2027-07-01T00:00:00Z "
                              "is cancelled"));
  // Armed again; in its last minutes the plan holds whatever they say.
  k.Tick(at(kJuly2027 - 6000), {2, 0, 3}, true);
  k.Tick(at(kJuly2027 - 60), {0, 0, 3}, true);
  EXPECT_EQ(k.Tick(at(kJuly2027), {0, 0, 3}, true), -kS);
}

TEST(LeapKeeper, SystemModeLeavesTheClockAndDropsSamplesAcrossTheLeap) {
  Fixture f;
  Keeper k(Mode::System, std::nullopt, "", *f.log);
  k.Tick(at(kJuly2027 - 3600), {3, 0, 3}, true);
  // Mode::Step returns -kS at this instant. Here it has to be 0, or the system's insertion and a
  // second step would together take off two seconds.
  EXPECT_EQ(k.Tick(at(kJuly2027), {3, 0, 3}, true), 0);
  EXPECT_EQ(k.RatePPM(at(kJuly2027 - 60)), 0);
  // The sample begins half a second before the leap and ends half a second after it, so the clock
  // was changed in the middle of it.
  EXPECT_FALSE(k.Sample(at(kJuly2027, -500 * base::Millisecond), at(kJuly2027, 500 * base::Millisecond), 5));
  EXPECT_EQ(k.Sample(at(kJuly2027 - 10), at(kJuly2027 - 10), 5), 5);
  EXPECT_TRUE(f.out->Contains("[INFO] leap second: left to the system, which makes the insertion itself"));
  // The system's own step of the clock at the leap, told apart from a resume.
  EXPECT_TRUE(k.SystemStep(at(kJuly2027, -500 * base::Millisecond), -kS + 20 * base::Millisecond));
  // The step accepted above was 20 ms short of a second, so the size need not be exact. Direction,
  // size and nearness to the leap must all fit, and the next three calls break one of them each.
  EXPECT_FALSE(k.SystemStep(at(kJuly2027, -500 * base::Millisecond), kS)) << "the wrong way";
  EXPECT_FALSE(k.SystemStep(at(kJuly2027, -500 * base::Millisecond), -2 * kS)) << "more than the leap";
  EXPECT_FALSE(k.SystemStep(at(kJuly2027 - 3600), -kS)) << "far from the leap";
  Keeper step(Mode::Step, std::nullopt, "", *f.log);
  step.Tick(at(kJuly2027 - 3600), {3, 0, 3}, true);
  EXPECT_FALSE(step.SystemStep(at(kJuly2027), -kS)) << "only when the system makes the leap";
}

}  // namespace
}  // namespace horolin::leap
