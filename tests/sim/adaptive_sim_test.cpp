// The adaptive discipline in the closed loop: the reference worlds against
// the reference client's medians measured in the same worlds (polled without
// iburst, minpoll 6, maxpoll 10), with both time-adjustment models, and the
// built-in scenarios against the classic discipline. scripts/sim-table.sh
// prints the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "tests/sim/sim.h"
#include "tests/sim/world.h"
#include "tests/support/capture.h"
#include "tests/support/testdir.h"

namespace horolin::sim {
namespace {

// The reference figures are medians over ten seeds, as the targets are;
// the other checks take three.
constexpr int kReferenceSeeds = 10;
constexpr int kSeeds = 3;

// Sweeps over many runs are left to the native tree (see CMakeLists.txt).
#ifdef HOROLIN_SIM_NO_SWEEPS
#define SKIP_SWEEP() GTEST_SKIP() << "figures are checked in the native tree"
#else
#define SKIP_SWEEP() (void)0
#endif
constexpr double kNone = 1e12;

// The configuration text with the discipline set and, for the reference
// runs, without iburst.
Scenario configured(Scenario s, std::string cfgText, const std::string& discipline, bool iburst) {
  if (!iburst) {
    for (std::size_t at; (at = cfgText.find(" iburst")) != std::string::npos;) cfgText.erase(at, 7);
  }
  cfgText += "\ndiscipline " + discipline + "\n";
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "horolin.cfg");
  EXPECT_TRUE(base::WriteFile(path, cfgText));
  auto cfg = config::Load(path);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  if (cfg.ok()) s.config = std::make_shared<const config::Config>(*cfg);
  return s;
}

// extra: lines added to the world's configuration.
Scenario reference(const std::string& name, const std::string& discipline, clock::SimulatedAPI api,
                   const std::string& extra = "") {
  const std::string base = std::string(HOROLIN_SIM_WORLDS) + "/" + name;
  auto text = base::ReadFile(base + ".txt");
  EXPECT_TRUE(text.ok());
  auto w = ReadWorld(text.ok() ? *text : "", name);
  EXPECT_TRUE(w.ok()) << w.error().Message();
  auto cfgText = base::ReadFile(base + ".cfg");
  EXPECT_TRUE(cfgText.ok());
  Scenario s = w.ok() ? *w : Scenario{};
  s.api = api;
  return configured(s, (cfgText.ok() ? *cfgText : "") + extra, discipline, false);
}

Scenario builtin(const std::string& name, const std::string& discipline) {
  for (const Scenario& s : StandardScenarios()) {
    if (s.name == name) return configured(s, ConfigText(s), discipline, true);
  }
  ADD_FAILURE() << "no scenario " << name;
  return Scenario{};
}

struct Medians {
  double rmsMs, maxMs, convergeS, freqErrPPM;
  std::int64_t maxSteps = 0, falseticker = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Medians runSeeds(Scenario s, int seeds = kSeeds) {
  std::vector<double> rms, max, converge, freq;
  Medians m{};
  for (int seed = 1; seed <= seeds; ++seed) {
    s.seed = static_cast<std::uint64_t>(seed);
    const Result r = sim::Run(s);
    rms.push_back(r.rmsMs);
    max.push_back(r.maxMs);
    converge.push_back(r.convergeS < 0 ? 1e9 : r.convergeS);
    freq.push_back(std::fabs(r.freqErrPPM));
    m.maxSteps = std::max(m.maxSteps, r.steps);
    m.falseticker += r.falsetickerSurvived;
  }
  m.rmsMs = median(rms);
  m.maxMs = median(max);
  m.convergeS = median(converge);
  m.freqErrPPM = median(freq);
  return m;
}

struct Target {
  const char* world;
  double rmsMs, maxMs, convergeS;  // kNone: no figure
  std::int64_t steps;
};

TEST(AdaptiveSim, ReferenceWorldsReachTheReferenceClient) {
  SKIP_SWEEP();
  // The reference client's medians; the time to 1 ms of the offset world is
  // left out: at the largest rate of 500 ppm, 0.1 s takes 167 s to remove.
  const Target targets[] = {
      {"offset100ms", 0.075, 0.159, kNone, 0},
      {"lan30ppm", 0.098, 0.255, kNone, 0},
      {"internet10ppm", 0.68, kNone, kNone, 0},
      {"step10s", 0.075, kNone, 130, 1},
  };
  for (const auto api : {clock::SimulatedAPI::Precise, clock::SimulatedAPI::Legacy}) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(t.world) + (api == clock::SimulatedAPI::Precise ? " precise" : " legacy"));
      const Medians m = runSeeds(reference(t.world, "adaptive", api), kReferenceSeeds);
      EXPECT_LE(m.rmsMs, t.rmsMs);
      EXPECT_LE(m.maxMs, t.maxMs);
      EXPECT_LE(m.convergeS, t.convergeS);
      EXPECT_EQ(m.maxSteps, t.steps);
    }
  }
}

// maxslewrate 83333 (the reference client's own largest rate) lets the
// phase rate remove the offset world's 0.1 s in seconds: within 1 ms sooner
// than the reference client's 131 s, as accurate afterwards. By default the
// total stays within 500 ppm: the 0.099 s from 0.1 s to within 1 ms take at
// least 0.099 / 600 ppm, the clock's 100 ppm helping.
TEST(AdaptiveSim, MaxSlewRateAbove500ConvergesSooner) {
  for (const auto api : {clock::SimulatedAPI::Precise, clock::SimulatedAPI::Legacy}) {
    SCOPED_TRACE(api == clock::SimulatedAPI::Precise ? "precise" : "legacy");
    const Medians wide = runSeeds(reference("offset100ms", "adaptive", api, "\nmaxslewrate 83333\n"));
    EXPECT_LT(wide.convergeS, 131);
    EXPECT_LE(wide.rmsMs, 0.075);
    EXPECT_LE(wide.maxMs, 0.159);
    EXPECT_EQ(wide.maxSteps, 0);
    const Medians standard = runSeeds(reference("offset100ms", "adaptive", api));
    EXPECT_GE(standard.convergeS, 0.099 / 600e-6);
  }
}

// The discipline settings of the shipped configuration (its discipline,
// maxslewrate and corrtimeratio lines) in the reference worlds of both
// signs: the reference client's figures with the clock ahead (0.076 ms RMS,
// 0.161 ms at most, within 1 ms from 131 s) whichever way the clock is off.
TEST(AdaptiveSim, ShippedSettingsReachTheReferenceInBothSigns) {
  SKIP_SWEEP();
  auto shipped = base::ReadFile(HOROLIN_SHIPPED_CONFIG);
  ASSERT_TRUE(shipped.ok());
  std::string discipline = "classic", settings;
  for (std::size_t at = 0; at < shipped->size();) {
    std::size_t end = shipped->find('\n', at);
    if (end == std::string::npos) end = shipped->size();
    const std::string line = shipped->substr(at, end - at);
    at = end + 1;
    if (line.rfind("discipline ", 0) == 0) discipline = line.substr(11);
    if (line.rfind("maxslewrate ", 0) == 0 || line.rfind("corrtimeratio ", 0) == 0) {
      settings += line + "\n";
    }
  }
  ASSERT_EQ(discipline, "adaptive");
  const struct {
    const char* world;
    std::int64_t steps;
  } worlds[] = {{"offset100ms", 0}, {"offset100ms_ahead", 0}, {"step10s", 1}, {"step10s_ahead", 1}};
  for (const auto& w : worlds) {
    SCOPED_TRACE(w.world);
    const Medians m = runSeeds(
        reference(w.world, discipline, clock::SimulatedAPI::Precise, "\n" + settings), kReferenceSeeds);
    EXPECT_LE(m.rmsMs, 0.076);
    EXPECT_LE(m.maxMs, 0.161);
    EXPECT_LT(m.convergeS, 131);
    EXPECT_EQ(m.maxSteps, w.steps);
  }
}

// Paths whose delays stand out now and then or all the time, and one polled
// every 1024 s, where the clock's frequency wanders between samples by more
// than their noise (the history is then held to the few samples whose line
// predicts best: 0.105 ms RMS and 0.30 ms max without that). Polled as the
// reference client was, with the shipped settings (the worlds' own
// configurations): its medians over 20 seeds in the same worlds, RMS, max
// and the time to stay within 1 ms.
TEST(AdaptiveSim, NoisyPathsReachTheReferenceClient) {
  SKIP_SWEEP();
  const Target targets[] = {
      {"lan_outliers", 0.105, 0.259, 131, 0},
      {"wifi", 0.464, 0.832, 10501, 0},
      {"poll1024", 0.101, 0.265, 2068, 0},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.world);
    const Medians m = runSeeds(reference(t.world, "adaptive", clock::SimulatedAPI::Precise), 20);
    EXPECT_LE(m.rmsMs, t.rmsMs);
    EXPECT_LE(m.maxMs, t.maxMs);
    EXPECT_LE(m.convergeS, t.convergeS);
    EXPECT_EQ(m.maxSteps, t.steps);
  }
}

// Servers on a LAN polled up to 1024 s, as the reference worlds are.
Scenario lanServers(const std::string& servers) {
  auto w = ReadWorld("duration 28800\nsettle 7200\nclock ppm=10 wander=0.06 api=precise\n" + servers, "lan");
  EXPECT_TRUE(w.ok()) << w.error().Message();
  std::string cfg;
  for (const Server& srv : w.ok() ? w->servers : std::vector<Server>{}) cfg += "server " + srv.address + "\n";
  return configured(w.ok() ? *w : Scenario{}, cfg, "adaptive", false);
}

constexpr const char* kGoodPair =
    "server 192.0.2.1 delay=0.0004 jitter=0.0001 stratum=1 rootdelay=0 rootdisp=0\n"
    "server 192.0.2.2 delay=0.0005 jitter=0.0001 stratum=1 rootdelay=0 rootdisp=0\n";

// A server 3 ms off beside two good ones: once the polls have grown it is
// never combined, however stale the good ones' samples, and the time is
// kept as well as by the two alone.
TEST(AdaptiveSim, ACloseFalsetickerIsNeverCombined) {
  SKIP_SWEEP();
  Scenario three = lanServers(std::string(kGoodPair) +
                              "server 192.0.2.3 delay=0.0006 jitter=0.0001 stratum=1 rootdelay=0 rootdisp=0 "
                              "error=0.003\n"
                              "server 192.0.2.3 at=1800 falseticker\n");
  Scenario two = lanServers(kGoodPair);
  std::vector<double> with, without;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    three.seed = two.seed = static_cast<std::uint64_t>(seed);
    const Result r = sim::Run(three);
    EXPECT_EQ(r.falsetickerSurvived, 0) << "seed " << seed;
    with.push_back(r.rmsMs);
    without.push_back(sim::Run(two).rmsMs);
  }
  EXPECT_LT(median(with), 1.5 * median(without));
}

// Beside a steady server, one whose own clock runs free with a frequency
// walking 1 ppm per square root of an hour: its record shows the wander,
// and the time is kept within twice what the steady one alone keeps.
TEST(AdaptiveSim, AFreeRunningServerIsNotFollowed) {
  SKIP_SWEEP();
  const std::string steady = std::string(kGoodPair).substr(0, std::string(kGoodPair).find('\n') + 1);
  Scenario pair = lanServers(steady +
                             "server 192.0.2.2 delay=0.0005 jitter=0.0001 stratum=1 rootdelay=0 rootdisp=0 "
                             "freqwander=1\n");
  Scenario alone = lanServers(steady);
  std::vector<double> with, without;
  int told = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    pair.seed = alone.seed = static_cast<std::uint64_t>(seed);
    const auto log = std::make_shared<test::CaptureWriter>();
    pair.log = log;
    with.push_back(sim::Run(pair).rmsMs);
    without.push_back(sim::Run(alone).rmsMs);
    // Said where it was left out for its wander (not only as a falseticker).
    told += log->Count("selection: 192.0.2.2 (192.0.2.2) left out: its samples show its time wandering");
  }
  EXPECT_LT(median(with), 2 * median(without));
  EXPECT_GE(told, 1);
}

// Two steady servers 3 ms apart: nothing tells which is right. The engine
// says so and stops updating; the frequency it had holds.
TEST(AdaptiveSim, TwoServersThatDisagreeHaveNoMajority) {
  SKIP_SWEEP();
  Scenario s = lanServers(std::string(kGoodPair).substr(0, std::string(kGoodPair).find('\n') + 1) +
                          "server 192.0.2.2 delay=0.0005 jitter=0.0001 stratum=1 rootdelay=0 rootdisp=0 "
                          "error=0.003\n");
  const Scenario agree = lanServers(kGoodPair);
  const auto log = std::make_shared<test::CaptureWriter>();
  s.log = log;
  const Result r = sim::Run(s);
  EXPECT_TRUE(log->Contains("[WARN] selection: no majority: 2 sources disagree")) << log->Text().substr(0, 2000);
  EXPECT_LT(r.updates, sim::Run(agree).updates / 4);
  EXPECT_LT(std::fabs(r.freqErrPPM), 1);
}

TEST(AdaptiveSim, NoBuiltInScenarioWorseThanClassic) {
  SKIP_SWEEP();
  for (const char* name : {"lan", "internet", "internet_fast10", "behind10s", "fast30", "fast30_drift",
                           "falseticker", "falseticker_quiet", "server_stops"}) {
    SCOPED_TRACE(name);
    Scenario a = builtin(name, "adaptive");
    Scenario c = builtin(name, "classic");
    const Result ra = sim::Run(a);
    const Result rc = sim::Run(c);
    EXPECT_LE(ra.rmsMs, rc.rmsMs);
    EXPECT_LE(ra.maxMs, rc.maxMs);
    EXPECT_LE(ra.steps, rc.steps);
  }
}

TEST(AdaptiveSim, FrequencyFoundWithoutWander) {
  SKIP_SWEEP();
  // fast30: 30 ppm fast, no wander, an unknown frequency at the start.
  const Medians m = runSeeds(builtin("fast30", "adaptive"));
  EXPECT_LT(m.freqErrPPM, 0.05);
  EXPECT_EQ(m.maxSteps, 0);
}

TEST(AdaptiveSim, FalsetickersNeverSurviveAndAStoppedServerIsNoJump) {
  SKIP_SWEEP();
  for (const char* name : {"falseticker", "falseticker_quiet"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runSeeds(builtin(name, "adaptive")).falseticker, 0);
  }
  // One of two servers stops after an hour: the clock stays within 0.2 ms.
  Scenario s = builtin("server_stops", "adaptive");
  s.settle = 30 * base::Minute;
  const Medians m = runSeeds(s);
  EXPECT_LT(m.maxMs, 0.2);
  EXPECT_EQ(m.maxSteps, 0);
}

TEST(AdaptiveSim, DriftFileWithTheRightFrequencyHoldsFromTheFirstUpdate) {
  // 30 ppm fast and a drift file of -30 ppm: within 1 ms throughout.
  Scenario s = builtin("fast30_drift", "adaptive");
  s.settle = 0;
  const Medians m = runSeeds(s);
  EXPECT_EQ(m.convergeS, 0);
  EXPECT_LT(m.maxMs, 1);
}

// An hour asleep on a LAN, the clock set 2 s behind at resume and the
// network back 5 s later: whether the system tells of the resume or not,
// one step puts the clock right, within a millisecond half a minute after
// the network's return at the latest. Either discipline steps once; the
// classic loop keeps no millisecond in this world even without the sleep.
TEST(AdaptiveSim, AnHourAsleepIsPutRightWithinHalfAMinuteOfTheNetworksReturn) {
  SKIP_SWEEP();
  for (const bool told : {true, false}) {
    for (const char* discipline : {"adaptive", "classic"}) {
      SCOPED_TRACE(std::string(discipline) + (told ? ", told" : ", silent"));
      Scenario s = reference("sleep1h", discipline, clock::SimulatedAPI::Precise);
      ASSERT_EQ(s.suspends.size(), 1u);
      s.suspends[0].event = told;
      s.duration = s.suspends[0].at + s.suspends[0].length + 30 * base::Minute;
      for (int seed = 1; seed <= kSeeds; ++seed) {
        s.seed = static_cast<std::uint64_t>(seed);
        const Result r = sim::Run(s);
        EXPECT_TRUE(r.suspended);
        EXPECT_EQ(r.resumeSteps, 1) << "seed " << seed;
        EXPECT_EQ(r.steps, 1) << "seed " << seed;
        if (std::string(discipline) == "adaptive") {
          EXPECT_GE(r.resumeConvergeS, 0) << "seed " << seed;
          EXPECT_LE(r.resumeConvergeS, 30) << "seed " << seed;
        }
      }
    }
  }
}

// A jump of the clock's frequency once the polls have settled at 1024 s,
// anywhere between two polls (ten seeds, medians): the error grows no
// further after the first sample that shows it, at most 1.1 times the drift
// until that sample and 0.1 ms, and within 150 s of that sample it is back
// below 1 ms to stay. Before, the next poll waited out its 1024 s and the
// frequency took some 40 minutes to follow: 10 ppm reached 15 ms.
TEST(AdaptiveSim, JumpOfTheFrequencyAtLongPollsIsFollowedAtOnce) {
  SKIP_SWEEP();
  for (const char* world : {"freqjump1ppm", "freqjump4ppm_down", "freqjump10ppm", "freqjump10ppm_down"}) {
    SCOPED_TRACE(world);
    Scenario s = reference(world, "adaptive", clock::SimulatedAPI::Precise);
    std::vector<double> excess, settle, drift;
    for (int seed = 1; seed <= kReferenceSeeds; ++seed) {
      s.seed = static_cast<std::uint64_t>(seed);
      const Result r = sim::Run(s);
      ASSERT_GE(r.jumpSampleS, 0);
      drift.push_back(r.jumpDriftMs);
      excess.push_back(r.jumpMaxMs - (1.1 * r.jumpDriftMs + 0.1));
      settle.push_back(r.jumpSettleS < 0 ? 1e9 : r.jumpSettleS);
    }
    EXPECT_LE(median(excess), 0);
    EXPECT_LE(median(settle), 150);
    // The seeds meet the jump anywhere between two polls.
    EXPECT_GT(*std::max_element(drift.begin(), drift.end()), 2 * *std::min_element(drift.begin(), drift.end()));
  }
}

}  // namespace
}  // namespace horolin::sim
