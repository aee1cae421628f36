// Sources judged by their records: who survives, and why the others do not.
#include "internal/discipline/judging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace horolin::discipline {
namespace {

constexpr double kQuiet = 0;                       // no wander measured
constexpr double kWandering = 1e-6 * 1e-6 / 3600;  // 1 ppm per square root of an hour

// A LAN server's snapshot: 0.5 ms round trip, stratum 1, no root distance,
// and a filter offset far from anything (the judgement must not read it).
ntp::PeerSnapshot lan(int i) {
  ntp::PeerSnapshot s;
  const std::string n = std::to_string(i);
  s.Name = std::string("s").append(n);
  s.Address = std::string("127.0.0.8").append(n);
  s.Stratum = 1;
  s.Reachable = true;
  s.Samples = 8;
  s.Delay = 500 * base::Microsecond;
  s.Dispersion = 20 * base::Millisecond;  // stale: its age alone
  s.Offset = 40 * base::Millisecond;
  return s;
}

SourceView view(double offsetMs, double wander, double sdUs = 5) {
  SourceView v;
  v.known = true;
  v.offset = offsetMs / 1e3;
  v.sd = sdUs / 1e6;
  v.nearest = 250e-6;
  v.wander = wander;
  return v;
}

using V = ntp::Verdict;

TEST(JudgeSources, SurvivorsAndVerdicts) {
  const struct Case {
    const char* name;
    std::vector<SourceView> views;
    std::vector<V> verdicts;
    std::vector<std::size_t> survivors;  // in order
  } cases[] = {
      {"three, one 3 ms off", {view(0.02, kQuiet), view(-0.03, kQuiet), view(3, kQuiet)},
       {V::Survivor, V::Survivor, V::Falseticker}, {0, 1}},
      {"three, one 1 ms off", {view(0.02, kQuiet), view(-0.03, kQuiet), view(1, kQuiet)},
       {V::Survivor, V::Survivor, V::Falseticker}, {0, 1}},
      {"the same after a slew moved them all", {view(5.02, kQuiet), view(4.97, kQuiet), view(8, kQuiet)},
       {V::Survivor, V::Survivor, V::Falseticker}, {0, 1}},
      {"two that disagree, alike", {view(0, kQuiet), view(3, kQuiet)}, {V::NoMajority, V::NoMajority}, {}},
      {"two that disagree, alike but both wander", {view(0, kWandering), view(3, kWandering)},
       {V::NoMajority, V::NoMajority}, {}},
      {"two that disagree, one wanders", {view(3, kWandering), view(0, kQuiet)}, {V::Wanders, V::Survivor}, {1}},
      {"two that agree, one wanders", {view(0.1, kWandering), view(0, kQuiet)}, {V::Wanders, V::Survivor}, {1}},
      {"two that agree, both wander alike", {view(0.1, kWandering), view(0, kWandering)},
       {V::Survivor, V::Survivor}, {0, 1}},
      {"three, two agree, one of them wanders", {view(0.1, kWandering), view(0, kQuiet), view(3, kQuiet)},
       {V::Survivor, V::Survivor, V::Falseticker}, {0, 1}},
      {"three that agree, one wanders", {view(0.1, kWandering), view(0, kQuiet), view(0.05, kQuiet)},
       {V::Wanders, V::Survivor, V::Survivor}, {1, 2}},
      // The wandering one sides with one steady source against the other;
      // without it the two steady ones agree.
      {"three, the wandering one splits the steady ones",
       {view(0, kQuiet), view(0.3, kQuiet, 60), view(-0.3, kWandering)}, {V::Survivor, V::Survivor, V::Wanders},
       {0, 1}},
      {"four split two and two", {view(0, kQuiet), view(0.01, kQuiet), view(3, kQuiet), view(3.01, kQuiet)},
       {V::NoMajority, V::NoMajority, V::NoMajority, V::NoMajority}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ntp::PeerSnapshot> snaps;
    for (std::size_t i = 0; i < c.views.size(); ++i) snaps.push_back(lan(static_cast<int>(i)));
    JudgeScratch scratch;
    std::vector<std::size_t> survivors;
    std::vector<V> verdicts;
    JudgeSources(snaps, c.views, 1, 3 * base::Second, scratch, survivors, verdicts);
    EXPECT_EQ(verdicts, c.verdicts);
    std::vector<std::size_t> sorted = survivors;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.survivors);
  }
}

// A source whose history predicts nothing yet keeps its snapshot's own
// interval: the filter's offset within its root distance.
TEST(JudgeSources, WithoutAPredictionTheSnapshotStands) {
  std::vector<ntp::PeerSnapshot> snaps = {lan(0), lan(1), lan(2)};
  snaps[2].Offset = 300 * base::Millisecond;
  const std::vector<SourceView> views = {view(0, kQuiet), view(0.01, kQuiet), SourceView{}};
  JudgeScratch scratch;
  std::vector<std::size_t> survivors;
  std::vector<V> verdicts;
  JudgeSources(snaps, views, 1, 3 * base::Second, scratch, survivors, verdicts);
  EXPECT_EQ(verdicts, (std::vector<V>{V::Survivor, V::Survivor, V::Falseticker}));
  // Nearer, its wide interval agrees with theirs; the clustering leaves it
  // out as the farthest.
  snaps[2].Offset = 10 * base::Millisecond;
  JudgeSources(snaps, views, 1, 3 * base::Second, scratch, survivors, verdicts);
  EXPECT_EQ(verdicts, (std::vector<V>{V::Survivor, V::Survivor, V::NotCombined}));
}

TEST(JudgeSources, WanderInPPMPerRootHour) {
  EXPECT_NEAR(WanderPPMPerRootHour(kWandering), 1.0, 1e-12);
  EXPECT_EQ(WanderPPMPerRootHour(0), 0);
}

}  // namespace
}  // namespace horolin::discipline
