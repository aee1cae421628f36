#include "internal/ntp/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace horolin::ntp {
namespace {

using base::Duration;
using base::Millisecond;
using base::Second;

constexpr Duration us = base::Microsecond;

PeerSnapshot snap(const std::string& name, int stratum, Duration offset, Duration delay,
                  Duration rootDelay, Duration rootDisp, Duration disp, Duration jitter) {
  PeerSnapshot s;
  s.Name = name;
  s.Stratum = static_cast<std::uint8_t>(stratum);
  s.Offset = offset;
  s.Delay = delay;
  s.RootDelay = rootDelay;
  s.RootDisp = rootDisp;
  s.Dispersion = disp;
  s.Jitter = jitter;
  s.Reach = 0xFF;
  s.Reachable = true;
  s.Samples = 8;
  return s;
}

// A source whose root distance is exactly rd (all of it dispersion).
PeerSnapshot simple(const std::string& name, Duration offset, Duration rd, int stratum = 2,
                    Duration jitter = 0) {
  return snap(name, stratum, offset, 0, 0, 0, rd - jitter, jitter);
}

std::vector<std::string> names(const std::vector<PeerSnapshot>& v) {
  std::vector<std::string> out;
  for (const PeerSnapshot& s : v) out.push_back(s.Name);
  return out;
}

using Names = std::vector<std::string>;

std::vector<PeerSnapshot> workedExample() {
  return {
      snap("A", 2, 2 * Millisecond, 20 * Millisecond, 10 * Millisecond, 5 * Millisecond,
           3 * Millisecond, 1 * Millisecond),
      snap("B", 2, 9 * Millisecond, 30 * Millisecond, 20 * Millisecond, 4 * Millisecond,
           2 * Millisecond, 2 * Millisecond),
      snap("C", 1, 3 * Millisecond, 10 * Millisecond, 0, 2 * Millisecond, 1 * Millisecond,
           500 * us),
      snap("D", 2, 80 * Millisecond, 20 * Millisecond, 10 * Millisecond, 5 * Millisecond,
           3 * Millisecond, 1 * Millisecond),
  };
}

TEST(SelectionTest, WorkedExample) {
  const auto in = workedExample();
  const PeerSnapshot &A = in[0], &B = in[1], &C = in[2], &D = in[3];
  EXPECT_EQ(A.RootDistance(), 24 * Millisecond);
  EXPECT_EQ(B.RootDistance(), 33 * Millisecond);
  EXPECT_EQ(C.RootDistance(), 8500 * us);
  EXPECT_EQ(D.RootDistance(), 24 * Millisecond);

  // First clustering pass over the ordered survivors C, A, B.
  const std::vector<PeerSnapshot> first = {C, A, B};
  const Duration mean1 = meanOffset(first);
  EXPECT_EQ(mean1, 4666666);
  auto metric = [](const PeerSnapshot& s, Duration mean) {
    return mathAbs(static_cast<double>(s.Offset - mean)) + static_cast<double>(s.RootDistance());
  };
  EXPECT_EQ(metric(C, mean1), 10166666.0);
  EXPECT_EQ(metric(A, mean1), 26666666.0);
  EXPECT_EQ(metric(B, mean1), 37333334.0);
  EXPECT_EQ(selectionJitter(first, mean1), 3091206);
  EXPECT_EQ(minJitterForCluster(first), 1 * Millisecond);

  const std::vector<PeerSnapshot> second = {C, A};
  const Duration mean2 = meanOffset(second);
  EXPECT_EQ(mean2, 2500000);
  EXPECT_EQ(selectionJitter(second, mean2), 500000);

  const auto surv = SelectAndCluster(in, 1, 1500 * Millisecond);
  EXPECT_EQ(names(surv), (Names{"C", "A"}));
  const Combined c = Combine(surv);
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Offset, 2738461);
  EXPECT_EQ(c.Jitter, 553952);

  // The caller's list is left alone.
  EXPECT_EQ(names(in), (Names{"A", "B", "C", "D"}));
}

TEST(SelectionTest, CandidateRules) {
  struct Case {
    const char* name;
    void (*mutate)(PeerSnapshot&);
    bool qualifies;
  };
  const Duration maxDist = 100 * Millisecond;
  const Case cases[] = {
      {"baseline", [](PeerSnapshot&) {}, true},
      {"noselect", [](PeerSnapshot& s) { s.NoSelect = true; }, false},
      {"unreachable", [](PeerSnapshot& s) { s.Reachable = false; }, false},
      {"no samples", [](PeerSnapshot& s) { s.Samples = 0; }, false},
      {"stratum 0", [](PeerSnapshot& s) { s.Stratum = 0; }, false},
      {"stratum 1", [](PeerSnapshot& s) { s.Stratum = 1; }, true},
      {"stratum 15", [](PeerSnapshot& s) { s.Stratum = 15; }, true},
      {"stratum 16", [](PeerSnapshot& s) { s.Stratum = 16; }, false},
      {"leap 1", [](PeerSnapshot& s) { s.Leap = LeapAddSecond; }, true},
      {"leap 2", [](PeerSnapshot& s) { s.Leap = LeapDelSecond; }, true},
      {"leap 3", [](PeerSnapshot& s) { s.Leap = LeapNotInSync; }, false},
      {"distance exactly max", [](PeerSnapshot& s) { s.Dispersion = 100 * Millisecond; }, true},
      {"distance above max", [](PeerSnapshot& s) { s.Dispersion = 100 * Millisecond + 1; }, false},
      {"negative delay", [](PeerSnapshot& s) { s.Delay = -2; }, false},
      {"zero delay", [](PeerSnapshot& s) { s.Delay = 0; }, true},
  };
  for (const Case& c : cases) {
    PeerSnapshot s = simple("X", 1 * Millisecond, 10 * Millisecond);
    c.mutate(s);
    const auto surv = SelectAndCluster({s}, 1, maxDist);
    EXPECT_EQ(surv.size(), c.qualifies ? 1u : 0u) << c.name;
  }

  // The delay limit of 5 s, with a distance limit that lets it through.
  PeerSnapshot at = snap("X", 2, 0, 5 * Second, 0, 0, 0, 0);
  EXPECT_EQ(SelectAndCluster({at}, 1, 10 * Second).size(), 1u);
  at.Delay = 5 * Second + 1;
  EXPECT_TRUE(SelectAndCluster({at}, 1, 10 * Second).empty());
}

TEST(SelectionTest, EmptyAndSingle) {
  EXPECT_TRUE(SelectAndCluster({}, 1, Second).empty());
  const Combined none = Combine({});
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Offset, 0);
  EXPECT_EQ(none.Jitter, 0);

  PeerSnapshot bad = simple("X", 0, 10 * Millisecond);
  bad.Stratum = 16;
  EXPECT_TRUE(SelectAndCluster({bad, bad}, 1, Second).empty());

  const auto one = SelectAndCluster({simple("X", -7 * Millisecond, 10 * Millisecond, 2, 3 * Millisecond)},
                                    1, Second);
  ASSERT_EQ(names(one), (Names{"X"}));
  const Combined c = Combine(one);
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Offset, -7 * Millisecond);
  EXPECT_EQ(c.Jitter, 0);
}

TEST(SelectionTest, IntervalCases) {
  struct Case {
    const char* name;
    std::vector<PeerSnapshot> in;
    std::int64_t minSources;
    Names want;
  };
  const Case cases[] = {
      // [-10, 10] and [10, 30] touch at 10 ms: mid 10 ms lies in both.
      {"touching",
       {simple("A", 0, 10 * Millisecond, 1), simple("B", 20 * Millisecond, 10 * Millisecond, 2)},
       2,
       {"A", "B"}},
      // [-10, 10] and [20, 40]: count 1 first reached at -10, next end 10, mid 0.
      {"disjoint",
       {simple("B", 30 * Millisecond, 10 * Millisecond, 1), simple("A", 0, 10 * Millisecond, 2)},
       1,
       {"A"}},
      // A negative root distance turns the interval inside out: best stays 0.
      {"inverted",
       {simple("A", 0, -10 * Millisecond, 2), simple("B", 50 * Millisecond, -10 * Millisecond, 1)},
       5,
       {"B", "A"}},
      // Only one interval misses the middle of the triple overlap.
      {"outlier dropped before clustering",
       {simple("A", 0, 20 * Millisecond, 2), simple("B", 5 * Millisecond, 20 * Millisecond, 3),
        simple("C", 2 * Millisecond, 20 * Millisecond, 4), simple("D", 100 * Millisecond, 20 * Millisecond, 1)},
       5,
       {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(SelectAndCluster(c.in, c.minSources, Second)), c.want) << c.name;
  }
}

TEST(SelectionTest, SurvivorOrder) {
  // Keys in turn: prefer, stratum, root distance, jitter.
  std::vector<PeerSnapshot> in = {
      simple("s2-rd20", 0, 20 * Millisecond, 2),
      simple("s2-rd10-j2", 0, 10 * Millisecond, 2, 2 * Millisecond),
      simple("s3-rd5", 0, 5 * Millisecond, 3),
      simple("s2-rd10-j1", 0, 10 * Millisecond, 2, 1 * Millisecond),
      simple("s1", 0, 30 * Millisecond, 1),
      simple("s4-prefer", 0, 30 * Millisecond, 4),
  };
  in[5].Prefer = true;
  EXPECT_EQ(names(SelectAndCluster(in, 10, Second)),
            (Names{"s4-prefer", "s1", "s2-rd10-j1", "s2-rd10-j2", "s2-rd20", "s3-rd5"}));
}

TEST(SelectionTest, MinSources) {
  for (std::int64_t m : {0, -1, -100, 1}) {
    EXPECT_EQ(names(SelectAndCluster(workedExample(), m, 1500 * Millisecond)), (Names{"C", "A"}))
        << m;
  }
  // Three survivors and minSources 3: not pruned.
  EXPECT_EQ(names(SelectAndCluster(workedExample(), 3, 1500 * Millisecond)),
            (Names{"C", "A", "B"}));
  // Two survivors and minSources 3: both, ordered, unpruned.
  std::vector<PeerSnapshot> two = {simple("A", 0, 40 * Millisecond, 2),
                                   simple("B", 30 * Millisecond, 40 * Millisecond, 1)};
  EXPECT_EQ(names(SelectAndCluster(two, 3, Second)), (Names{"B", "A"}));
}

TEST(SelectionTest, ClusteringStopsAtMinSources) {
  // Wide intervals all overlap; spread offsets keep the jitter above 1 ms.
  std::vector<PeerSnapshot> in = {
      simple("A", 0, 200 * Millisecond, 1),
      simple("B", 50 * Millisecond, 200 * Millisecond, 2),
      simple("C", 100 * Millisecond, 200 * Millisecond, 3),
  };
  EXPECT_EQ(SelectAndCluster(in, 1, Second).size(), 1u);
  EXPECT_EQ(SelectAndCluster(in, 2, Second).size(), 2u);
  // Mean 50 ms: A and C tie on the metric and A is earlier, so A goes first.
  EXPECT_EQ(names(SelectAndCluster(in, 2, Second)), (Names{"B", "C"}));
}

TEST(SelectionTest, EqualMetricsRemoveTheEarlier) {
  std::vector<PeerSnapshot> in = {
      simple("late", 5 * Millisecond, 10 * Millisecond, 2),
      simple("early", -5 * Millisecond, 10 * Millisecond, 1),
  };
  EXPECT_EQ(names(SelectAndCluster(in, 1, Second)), (Names{"late"}));
}

TEST(SelectionTest, JitterFloorOfOneMillisecond) {
  // Offsets +/-1 ms about a mean of 0 with jitter 0: the spread is exactly
  // the 1 ms floor and both stay; one nanosecond more and one goes.
  std::vector<PeerSnapshot> in = {
      simple("A", -Millisecond, 10 * Millisecond, 1),
      simple("B", Millisecond, 10 * Millisecond, 2),
  };
  EXPECT_EQ(names(SelectAndCluster(in, 1, Second)), (Names{"A", "B"}));
  in[1].Offset = Millisecond + 2;  // mean 1 ns, spread 1,000,001 ns
  EXPECT_EQ(SelectAndCluster(in, 1, Second).size(), 1u);

  // A larger individual jitter raises the bar.
  std::vector<PeerSnapshot> noisy = {
      simple("A", -3 * Millisecond, 10 * Millisecond, 1, 4 * Millisecond),
      simple("B", 3 * Millisecond, 10 * Millisecond, 2, 5 * Millisecond),
  };
  EXPECT_EQ(minJitterForCluster(noisy), 4 * Millisecond);
  EXPECT_EQ(SelectAndCluster(noisy, 1, Second).size(), 2u);
}

TEST(SelectionTest, Steps) {
  EXPECT_EQ(meanOffset({}), 0);
  EXPECT_EQ(selectionJitter({}, 0), 0);
  EXPECT_EQ(minJitterForCluster({}), Millisecond);
  // Means truncate toward zero: -1.5 ns -> -1, 2.5 -> 2.
  EXPECT_EQ(meanOffset({simple("a", -1, 1), simple("b", -2, 1)}), -1);
  EXPECT_EQ(meanOffset({simple("a", 2, 1), simple("b", 3, 1)}), 2);
  // sqrt((3^2 + 3^2) / 2) = 3; sqrt((1 + 0) / 2) = 0.7 -> 0.
  EXPECT_EQ(selectionJitter({simple("a", 0, 1), simple("b", 6, 1)}, 3), 3);
  EXPECT_EQ(selectionJitter({simple("a", 0, 1), simple("b", 1, 1)}, 0), 0);
  EXPECT_EQ(minJitterForCluster({simple("a", 0, 9, 2, 3 * Millisecond),
                                 simple("b", 0, 9, 2, 2 * Millisecond)}),
            2 * Millisecond);
  EXPECT_EQ(mathAbs(-2.5), 2.5);
  EXPECT_EQ(mathAbs(2.5), 2.5);
}

TEST(CombineTest, Weights) {
  // Prefer weighs ten times: (0 * 1 + 11 ms * 10) / 11 = 10 ms.
  std::vector<PeerSnapshot> pref = {simple("A", 0, 10 * Millisecond),
                                    simple("B", 11 * Millisecond, 10 * Millisecond)};
  pref[1].Prefer = true;
  Combined c = Combine(pref);
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Offset, 10 * Millisecond);
  EXPECT_EQ(c.Jitter, 7106335);  // unweighted rms about 10 ms

  // Root distances below 1 ms count as 1 ms: equal weights.
  c = Combine({simple("A", 0, 200 * us), simple("B", 10 * Millisecond, 900 * us)});
  EXPECT_EQ(c.Offset, 5 * Millisecond);
  EXPECT_EQ(c.Jitter, 5 * Millisecond);

  // Above 1 ms the inverse distance counts: 1 ms and 3 ms weigh 3 : 1.
  c = Combine({simple("A", 0, 1 * Millisecond), simple("B", 4 * Millisecond, 3 * Millisecond)});
  EXPECT_EQ(c.Offset, 1 * Millisecond);

  // The result truncates toward zero.
  c = Combine({simple("A", -1, 5 * Millisecond), simple("B", -2, 5 * Millisecond)});
  EXPECT_EQ(c.Offset, -1);
  EXPECT_EQ(c.Jitter, 0);  // sqrt((0 + 1) / 2) -> 0
}

// One scratch and one survivor list used for selection after selection,
// from long lists to short ones and to one with no candidate at all: each
// result is the one a fresh selection gives.
TEST(SelectSurvivors, ReusedListsCarryNothingOver) {
  PeerSnapshot unusable = simple("U", 0, Millisecond);
  unusable.Reachable = false;
  std::vector<PeerSnapshot> noisy = workedExample();
  noisy.push_back(simple("E", -40 * Millisecond, 100 * Millisecond, 3, 4 * Millisecond));
  struct Case {
    std::vector<PeerSnapshot> in;
    std::int64_t minSources;
    Names want;
  };
  const std::vector<Case> cases = {
      {noisy, 1, names(SelectAndCluster(noisy, 1, 1500 * Millisecond))},
      {workedExample(), 3, (Names{"C", "A", "B"})},
      {workedExample(), 1, (Names{"C", "A"})},
      {{unusable, simple("X", 0, Millisecond)}, 1, (Names{"X"})},
      {{unusable}, 1, (Names{})},
      {noisy, 2, names(SelectAndCluster(noisy, 2, 1500 * Millisecond))},
  };
  SelectionScratch scratch;
  std::vector<std::size_t> survivors = {7, 7, 7};
  for (const Case& c : cases) {
    SelectSurvivors(c.in, c.minSources, 1500 * Millisecond, scratch, survivors);
    Names got;
    for (std::size_t i : survivors) {
      ASSERT_LT(i, c.in.size());
      got.push_back(c.in[i].Name);
    }
    EXPECT_EQ(got, c.want) << c.minSources << " of " << c.in.size();
  }
}

// Each snapshot's verdict is the first test it fails, and the survivors'
// indices are the same with verdicts asked for as without.
TEST(SelectSurvivors, VerdictsNameWhySourcesAreLeftOut) {
  std::vector<PeerSnapshot> in = workedExample();  // survivors C, A; B pruned; D off
  PeerSnapshot unreachable = simple("U", 0, Millisecond);
  unreachable.Reachable = false;
  unreachable.Reach = 0;
  PeerSnapshot noselect = simple("N", 0, Millisecond);
  noselect.NoSelect = true;
  PeerSnapshot empty = simple("E", 0, Millisecond);
  empty.Samples = 0;
  PeerSnapshot unsynced = simple("S", 0, Millisecond, 16);
  PeerSnapshot leap3 = simple("L", 0, Millisecond);
  leap3.Leap = LeapNotInSync;
  PeerSnapshot far = simple("F", 0, 1501 * Millisecond);
  for (const PeerSnapshot& s : {unreachable, noselect, empty, unsynced, leap3, far}) in.push_back(s);
  const std::vector<Verdict> want = {Verdict::Survivor,        Verdict::NotCombined,
                                     Verdict::Survivor,        Verdict::Falseticker,
                                     Verdict::Unreachable,     Verdict::NoSelect,
                                     Verdict::NoSamples,       Verdict::NotSynchronised,
                                     Verdict::NotSynchronised, Verdict::TooFar};
  SelectionScratch scratch;
  std::vector<std::size_t> plain, withVerdicts;
  std::vector<Verdict> verdicts(3, Verdict::TooFar);  // stale contents are replaced
  SelectSurvivors(in, 1, 1500 * Millisecond, scratch, plain);
  SelectSurvivors(in, 1, 1500 * Millisecond, scratch, withVerdicts, &verdicts);
  EXPECT_EQ(withVerdicts, plain);
  EXPECT_EQ(verdicts, want);
}

// Short lists and long ones (large pools) are ordered alike: stratum first,
// and sources that tie keep the order of the list.
TEST(SelectSurvivors, TiesKeepTheListOrderInListsOfAnyLength) {
  for (const int n : {3, 10, 32, 33, 40, 100}) {
    std::vector<PeerSnapshot> in;
    Names want, second;
    for (int i = 0; i < n; ++i) {
      std::string name = std::to_string(i);
      name.insert(name.begin(), 'S');
      const int stratum = (i * 7) % 3 == 0 ? 1 : 2;
      in.push_back(simple(name, 0, 10 * Millisecond, stratum, 2 * Millisecond));
      (stratum == 1 ? want : second).push_back(name);
    }
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(names(SelectAndCluster(in, 1, Second)), want) << n;
  }
}

}  // namespace
}  // namespace horolin::ntp
