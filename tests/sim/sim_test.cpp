// The closed loop on the standard scenarios. Each bound is set from what
// the discipline achieves (see horolin-sim), with margin, so that a
// regression (a repeated step, a loop that integrates one measurement many
// times, a slew that never takes effect, a falseticker that wins) fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "tests/sim/sim.h"
#include "tests/sim/world.h"
#include "tests/support/testdir.h"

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

// The classic loop was built on a tick every second and its sleeping
// worker keeps to that second: after a reply it ticks at the next one (two
// replies within one second make one update), its own wakes round up to
// one, and the adjuster's rounding is written on the seconds it was. Every
// figure is then that of a tick every second, from fewer ticks. Both
// sets of calls; the built-in worlds, one of them on a busy host whose
// ticks may fall within an exchange.
TEST(Sim, ClassicLoopActsAsWithATickEverySecond) {
  std::vector<Scenario> worlds = StandardScenarios();
  Scenario busy = named("falseticker");
  busy.name = "falseticker, busy host, interleaved";
  busy.host = BusyHost();
  busy.host.interleave = true;
  worlds.push_back(busy);
  for (Scenario s : worlds) {
    for (const auto api : {clock::SimulatedAPI::Legacy, clock::SimulatedAPI::Precise}) {
      SCOPED_TRACE(s.name + (api == clock::SimulatedAPI::Legacy ? " legacy" : " precise"));
      s.api = api;
      s.duration = 2 * base::Hour;
      s.settle = 0;
      s.tickEverySecond = false;
      const Result sleeping = sim::Run(s);
      s.tickEverySecond = true;
      const Result everySecond = sim::Run(s);
      EXPECT_EQ(FormatResult(s.name, sleeping) + FormatExtra(sleeping),
                FormatResult(s.name, everySecond) + FormatExtra(everySecond));
      EXPECT_GT(sleeping.updates, 0);
      // The legacy calls' rounding wakes it most seconds at some
      // frequencies; the precise calls' hardly ever.
      EXPECT_LT(sleeping.ticks * (api == clock::SimulatedAPI::Precise ? 10 : 1), everySecond.ticks);
    }
  }
}

// The scenario over seeds 1..n, each run's result.
std::vector<Result> seeds(Scenario s, int n) {

  std::vector<Result> out;
  for (int seed = 1; seed <= n; ++seed) {
    s.seed = static_cast<std::uint64_t>(seed);
    out.push_back(sim::Run(s));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Many runs of hours each take minutes under the sanitizers; the native and
// Windows trees run them.
#ifdef HOROLIN_SIM_FEW_RUNS
#define SKIP_MANY_RUNS() GTEST_SKIP() << "many runs: left to the native and Windows trees"
#else
#define SKIP_MANY_RUNS() (void)0
#endif

template <class F>
double medianOf(const std::vector<Result>& rs, F figure) {
  std::vector<double> v;
  for (const Result& r : rs) v.push_back(figure(r));
  return median(v);
}

// The step lands on its target, so the first updates after it leave the
// clock within a millisecond: one step and nothing more to remove.
TEST(Sim, TenSecondsBehindIsSteppedExactlyOnceAndStaysWithinAMillisecond) {
  SKIP_MANY_RUNS();
  const std::vector<Result> rs = seeds(named("behind10s"), 8);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const Result& r = rs[i];
    EXPECT_EQ(r.steps, 1) << "seed " << i + 1;
    EXPECT_GE(r.convergeS, 0) << "seed " << i + 1;
    EXPECT_LT(r.convergeS, 120) << "seed " << i + 1;
    EXPECT_LT(r.maxMs, 1) << "seed " << i + 1;
    expectNoRail(r);
  }
}

// An 80 ms falseticker among three true LAN sources at polls of 1024 s:
// the true sources' old samples widen only up to their age, and a fresh
// sample beats an old one, so the falseticker never survives.
TEST(Sim, QuietFalsetickerNeverSurvivesInSixteenSeeds) {
  SKIP_MANY_RUNS();
  const std::vector<Result> rs = seeds(named("falseticker_quiet"), 16);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].falsetickerSurvived, 0) << "seed " << i + 1;
    EXPECT_EQ(rs[i].steps, 0) << "seed " << i + 1;
  }
  // Following the falseticker put the median at 2.8 ms. What is left is the
  // loop's: below 2 ms it only integrates each offset into the frequency.
  EXPECT_LT(medianOf(rs, [](const Result& r) { return r.rmsMs; }), 1.5);
}

// A noisy path at polls of up to 1024 s: the best sample is the freshest
// good one, not one that is hours old, so updates keep coming.
TEST(Sim, InternetWithUnknownFrequency) {
  SKIP_MANY_RUNS();
  const std::vector<Result> rs = seeds(named("internet_fast10"), 8);
  EXPECT_LT(medianOf(rs, [](const Result& r) { return r.rmsMs; }), 5);
  for (const Result& r : rs) EXPECT_EQ(r.steps, 0);
}

// Frequency trims finer than one legacy adjustment unit (6.4 ppm) hold on
// average, and the precise calls hold them outright: no fixed bias.
TEST(Sim, LanHasNoFixedBiasWithEitherAPI) {
  SKIP_MANY_RUNS();
  for (clock::SimulatedAPI api : {clock::SimulatedAPI::Legacy, clock::SimulatedAPI::Precise}) {
    SCOPED_TRACE(api == clock::SimulatedAPI::Legacy ? "legacy" : "precise");
    Scenario s = named("lan");
    s.api = api;
    const std::vector<Result> rs = seeds(s, 8);
    EXPECT_LT(std::fabs(medianOf(rs, [](const Result& r) { return r.meanMs; })), 0.05);
    EXPECT_LT(medianOf(rs, [](const Result& r) { return r.rmsMs; }), 0.5);
  }
}

// A drift file of -30 ppm for a clock 30 ppm fast, on the legacy calls: the
// value holds although it is not a whole number of units (-25.6 was written).
TEST(Sim, DriftFileFrequencyHoldsOnTheLegacyAPI) {
  SKIP_MANY_RUNS();
  Scenario s = named("fast30_drift");
  ASSERT_EQ(s.api, clock::SimulatedAPI::Legacy);
  const std::vector<Result> rs = seeds(s, 8);
  EXPECT_LT(medianOf(rs, [](const Result& r) { return std::fabs(r.freqErrPPM); }), 2.0);
  EXPECT_LT(std::fabs(medianOf(rs, [](const Result& r) { return r.meanMs; })), 0.05);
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
  // The loop slews the whole of each measured offset of 2 ms or more, and
  // one measurement on this path is good to a few ms only.
  const Result known = sim::Run(named("internet"));
  EXPECT_LT(known.rmsMs, 8);
  EXPECT_EQ(known.steps, 0);
  expectNoRail(known);

  // An unknown error at poll intervals of up to 1024 s: coarse, but bounded.
  const Result unknown = sim::Run(named("internet_fast10"));
  EXPECT_LT(unknown.maxMs, 150);
  EXPECT_EQ(unknown.steps, 0);
  expectNoRail(unknown);
}

TEST(World, ReadsEverySetting) {
  auto w = ReadWorld(
      "# a comment line\n"
      "duration 10000          # seconds\n"
      "settle 210\n"
      "\n"
      "seed 7\n"
      "clock offset=0.1 ppm=-100 wander=0.06 api=precise\n"
      "drift -30.5\n"
      "server 192.0.2.1 delay=0.0002 jitter=0.0001 asymmetry=-0.001 error=0 stratum=1 rootdelay=0 "
      "rootdisp=0.0005 outliers=0.03 outlierdelay=0.1 stop=3600\n"
      "server 192.0.2.2 error=0.08 falseticker\n",
      "w");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->name, "w");
  EXPECT_EQ(w->duration, 10000 * base::Second);
  EXPECT_EQ(w->settle, 210 * base::Second);
  EXPECT_EQ(w->seed, 7u);
  EXPECT_EQ(w->initialError, 100 * base::Millisecond);
  EXPECT_EQ(w->clockPPM, -100);
  EXPECT_EQ(w->wanderPPM, 0.06);
  EXPECT_EQ(w->api, clock::SimulatedAPI::Precise);
  ASSERT_TRUE(w->driftPPM.has_value());
  EXPECT_EQ(*w->driftPPM, -30.5);
  ASSERT_EQ(w->servers.size(), 2u);
  const Server& a = w->servers[0];
  EXPECT_EQ(a.address, "192.0.2.1");
  EXPECT_EQ(a.delay, 200 * base::Microsecond);
  EXPECT_EQ(a.jitter, 100 * base::Microsecond);
  EXPECT_EQ(a.asymmetry, -1 * base::Millisecond);
  EXPECT_EQ(a.stratum, 1);
  EXPECT_EQ(a.rootDelay, 0);
  EXPECT_EQ(a.rootDisp, 500 * base::Microsecond);
  EXPECT_EQ(a.outlierChance, 0.03);
  EXPECT_EQ(a.outlierDelay, 100 * base::Millisecond);
  EXPECT_EQ(a.stopAt, base::Hour);
  EXPECT_FALSE(a.falseticker);
  const Server& b = w->servers[1];
  EXPECT_EQ(b.clockError, 80 * base::Millisecond);
  EXPECT_TRUE(b.falseticker);
  // Keys left out keep a server's defaults.
  EXPECT_EQ(b.stratum, Server{}.stratum);
  EXPECT_EQ(b.rootDisp, Server{}.rootDisp);
  EXPECT_EQ(b.stopAt, -1);
}

TEST(World, ReadsTheHostAndTheMovesOfTheClocks) {
  auto w = ReadWorld(
      "clock ppm=5 cycle=2 cycleperiod=86400 interrupt=0.015625\n"
      "freqstep 3600 5\n"
      "freqstep 7200 -2.5 within=600\n"
      "host busy rxdelay=0.0001 stamps=receive interleave\n"
      "server 192.0.2.1 loss=0.05 noise=0.00001 wander=0.0002 ppm=-1.5 freqwander=0.3\n"
      "server 192.0.2.2 falseticker=0.0003\n",
      "w");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->cyclePPM, 2);
  EXPECT_EQ(w->cyclePeriod, 86400 * base::Second);
  EXPECT_EQ(w->interruptPeriod, 15625 * base::Microsecond);
  ASSERT_EQ(w->frequencySteps.size(), 2u);
  EXPECT_EQ(w->frequencySteps[0].at, base::Hour);
  EXPECT_EQ(w->frequencySteps[0].ppm, 5);
  EXPECT_EQ(w->frequencySteps[1].at, 2 * base::Hour);
  EXPECT_EQ(w->frequencySteps[1].ppm, -2.5);
  EXPECT_EQ(w->frequencySteps[0].within, 0);
  EXPECT_EQ(w->frequencySteps[1].within, 10 * base::Minute);
  // busy sets the four latencies; a key after it changes one of them.
  const Host busy = BusyHost();
  EXPECT_EQ(busy.rxDelay, 50 * base::Microsecond);
  EXPECT_EQ(busy.rxJitter, 300 * base::Microsecond);
  EXPECT_EQ(w->host.rxDelay, 100 * base::Microsecond);
  EXPECT_EQ(w->host.rxJitter, busy.rxJitter);
  EXPECT_EQ(w->host.txDelay, busy.txDelay);
  EXPECT_EQ(w->host.txJitter, busy.txJitter);
  EXPECT_EQ(w->host.stamps, HostStamps::Received);
  EXPECT_TRUE(w->host.interleave);
  ASSERT_EQ(w->servers.size(), 2u);
  EXPECT_TRUE(w->servers[1].falseticker);
  EXPECT_EQ(w->servers[1].falseBeyond, 300 * base::Microsecond);
  EXPECT_EQ(w->servers[0].loss, 0.05);
  EXPECT_EQ(w->servers[0].noise, 10 * base::Microsecond);
  EXPECT_EQ(w->servers[0].wander, 200 * base::Microsecond);
  EXPECT_EQ(w->servers[0].ppm, -1.5);
  EXPECT_EQ(w->servers[0].freqWanderPPM, 0.3);

  // Written out and read again, the world is the same.
  auto again = ReadWorld(WorldText(*w), "w");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(WorldText(*again), WorldText(*w));
  EXPECT_EQ(again->host.stamps, HostStamps::Received);
  ASSERT_EQ(again->frequencySteps.size(), 2u);
  EXPECT_EQ(again->frequencySteps[1].within, 10 * base::Minute);
  EXPECT_EQ(again->servers[0].freqWanderPPM, 0.3);
  EXPECT_EQ(again->servers[1].falseBeyond, 300 * base::Microsecond);
  // A world without them writes none of the new settings.
  EXPECT_EQ(WorldText(Scenario{}).find("host"), std::string::npos);
}

TEST(World, ReadsThePathsLegsCongestionAndLaterChanges) {
  auto w = ReadWorld(
      "server 192.0.2.1 jitter=0.0001 jitterout=0.0005 jitterback=0.00025\n"
      "server 192.0.2.2 congestion=0.002 congested=600 uncongested=3600 congestionlegs=back\n"
      "server 192.0.2.1 at=7200 error=0.003 falseticker\n"
      "server 192.0.2.1 at=9000 jitterout=0 congestion=0.001 congested=60 uncongested=60\n",
      "w");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_EQ(w->servers.size(), 2u);
  const Server& a = w->servers[0];
  EXPECT_EQ(a.jitterOut, 500 * base::Microsecond);
  EXPECT_EQ(a.jitterBack, 250 * base::Microsecond);
  EXPECT_EQ(a.congestion, 0);
  EXPECT_EQ(a.congestionLegs, Legs::Both);
  EXPECT_EQ(a.clockError, 0);
  EXPECT_FALSE(a.falseticker);
  const Server& b = w->servers[1];
  EXPECT_EQ(b.congestion, 2 * base::Millisecond);
  EXPECT_EQ(b.congested, 600 * base::Second);
  EXPECT_EQ(b.uncongested, base::Hour);
  EXPECT_EQ(b.congestionLegs, Legs::Back);
  // Each change starts from the settings before it.
  ASSERT_EQ(w->serverChanges.size(), 2u);
  const ServerChange& first = w->serverChanges[0];
  EXPECT_EQ(first.at, 2 * base::Hour);
  EXPECT_EQ(first.server.address, "192.0.2.1");
  EXPECT_EQ(first.server.clockError, 3 * base::Millisecond);
  EXPECT_TRUE(first.server.falseticker);
  EXPECT_EQ(first.server.jitter, 100 * base::Microsecond);
  EXPECT_EQ(first.server.jitterOut, 500 * base::Microsecond);
  const ServerChange& second = w->serverChanges[1];
  EXPECT_EQ(second.at, 9000 * base::Second);
  EXPECT_EQ(second.server.clockError, 3 * base::Millisecond);
  EXPECT_TRUE(second.server.falseticker);
  EXPECT_EQ(second.server.jitterOut, 0);
  EXPECT_EQ(second.server.jitterBack, 250 * base::Microsecond);
  EXPECT_EQ(second.server.congestion, 1 * base::Millisecond);

  auto again = ReadWorld(WorldText(*w), "w");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(WorldText(*again), WorldText(*w));
  ASSERT_EQ(again->serverChanges.size(), 2u);
  EXPECT_EQ(again->serverChanges[1].server.congested, 60 * base::Second);
  EXPECT_EQ(again->servers[1].congestionLegs, Legs::Back);
  // A server without them writes none of their keys.
  const std::string plain = WorldText(*ReadWorld("server 192.0.2.1\n", "w"));
  for (const char* key : {"jitterout", "jitterback", "congest", "at="}) {
    EXPECT_EQ(plain.find(key), std::string::npos) << key;
  }
}

TEST(World, FaultsNameTheirLine) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"duration 10\n\n# c\nspeed 3\n", "line 4: unknown setting \"speed\""},
      {"clock ppm=1 colour=red\n", "line 1: unknown key \"colour\""},
      {"clock ppm=fast\n", "line 1: ppm: bad number \"fast\""},
      {"clock ppm=1e3\n", "line 1: ppm: bad number \"1e3\""},
      {"clock ppm=\n", "line 1: ppm: bad number \"\""},
      {"clock api=modern\n", "line 1: api: \"modern\" is neither legacy nor precise"},
      {"duration\n", "line 1: duration takes one value"},
      {"settle 1 2\n", "line 1: settle takes one value"},
      {"duration -5\n", "line 1: duration must not be negative"},
      {"seed 0\n", "line 1: seed must be positive"},
      {"seed 1.5\n", "line 1: bad number \"1.5\""},
      {"drift nan\n", "line 1: bad number \"nan\""},
      {"server\n", "line 1: server needs an address"},
      {"server delay=1\n", "line 1: server needs an address"},
      {"server 192.0.2.1 stratum=1.5\n", "line 1: stratum must be a whole number from 0 to 255"},
      {"server 192.0.2.1 outliers=2\n", "line 1: outliers is a chance from 0 to 1"},
      {"server 192.0.2.1 jitter=-1\n", "line 1: delays and root values must not be negative"},
      {"server 192.0.2.1 wrong\n", "line 1: unknown key \"wrong\""},
      {"server 192.0.2.1\nserver 192.0.2.1\n", "line 2: server 192.0.2.1 given twice"},
      {"server 192.0.2.1 loss=1.5\n", "line 1: loss is a chance from 0 to 1"},
      {"server 192.0.2.1 noise=-0.1\n", "line 1: noise and wander must not be negative"},
      {"server 192.0.2.1 wander=fast\n", "line 1: wander: bad number \"fast\""},
      {"server 192.0.2.1 freqwander=-0.5\n", "line 1: freqwander must not be negative"},
      {"server 192.0.2.1 falseticker=-1\n", "line 1: falseticker must not be negative"},
      {"server 192.0.2.1 ppm=2ppm\n", "line 1: ppm: bad number \"2ppm\""},
      {"host txdelay=-0.001\n", "line 1: host delays must not be negative"},
      {"host rxjitter=1e-4\n", "line 1: rxjitter: bad number \"1e-4\""},
      {"host stamps=kernel\n", "line 1: stamps: \"kernel\" is none, receive or both"},
      {"host idle\n", "line 1: unknown key \"idle\""},
      {"\nhost busy=1\n", "line 2: unknown key \"busy\""},
      {"clock cycle=2\n", "line 1: a cycle needs a positive cycleperiod"},
      {"clock cycleperiod=-5\n", "line 1: a cycle needs a positive cycleperiod"},
      {"clock interrupt=-0.1\n", "line 1: interrupt must not be negative"},
      {"freqstep 3600\n", "line 1: freqstep takes a time and a change in ppm"},
      {"freqstep -1 5\n", "line 1: freqstep time must not be negative"},
      {"freqstep 3600 5ppm\n", "line 1: bad number \"5ppm\""},
      {"freqstep 3600 5 within=-1\n", "line 1: within must not be negative"},
      {"freqstep 3600 5 after=60\n", "line 1: unknown key \"after\""},
      {"freqstep 3600 5 within=60 within=60\n", "line 1: freqstep takes a time and a change in ppm"},
      {"suspend 3600\n", "line 1: suspend takes a time and a length"},
      {"suspend 3600 0\n", "line 1: suspend time must not be negative and its length must be positive"},
      {"suspend -1 60\n", "line 1: suspend time must not be negative and its length must be positive"},
      {"suspend 3600 60 network=-1\n", "line 1: network must not be negative"},
      {"suspend 3600 60 quiet\n", "line 1: unknown key \"quiet\""},
      {"suspend 3600 600\nsuspend 3700 60\n", "line 2: suspends must follow each other in time"},
      {"server 192.0.2.1 jitterout=-0.001\n", "line 1: delays and root values must not be negative"},
      {"server 192.0.2.1 congestion=0.001 congested=60\n",
       "line 1: congestion needs positive congested and uncongested"},
      {"server 192.0.2.1 congestionlegs=up\n", "line 1: congestionlegs: \"up\" is both, out or back"},
      {"server 192.0.2.1 at=60 error=0.001\n", "line 1: server 192.0.2.1 changes before it is given"},
      {"server 192.0.2.1\nserver 192.0.2.1 at=-1\n", "line 2: at must not be negative"},
      {"server 192.0.2.1\nserver 192.0.2.1 at=soon\n", "line 2: at: bad number \"soon\""},
      {"server 192.0.2.1\nserver 192.0.2.1 at=600\nserver 192.0.2.1 at=300\n",
       "line 3: changes of server 192.0.2.1 out of order"},
      {"server 192.0.2.1\nserver 192.0.2.1 at=600 loss=2\n", "line 2: loss is a chance from 0 to 1"},
      {"server 192.0.2.1 ppm=1\nserver 192.0.2.1 at=600 ppm=2\n", "line 2: a change cannot set ppm"},
  };
  for (const auto& c : cases) {
    auto w = ReadWorld(c.text, "w");
    ASSERT_FALSE(w.ok()) << c.text;
    EXPECT_EQ(w.error().Message(), c.err) << c.text;
  }
}

TEST(World, ReadsSuspends) {
  auto w = ReadWorld("suspend 7200 3600 error=-2.5 network=5\nsuspend 20000 30 silent\n", "w");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_EQ(w->suspends.size(), 2u);
  EXPECT_EQ(w->suspends[0].at, 2 * base::Hour);
  EXPECT_EQ(w->suspends[0].length, base::Hour);
  EXPECT_EQ(w->suspends[0].error, -2500 * base::Millisecond);
  EXPECT_EQ(w->suspends[0].network, 5 * base::Second);
  EXPECT_TRUE(w->suspends[0].event);
  EXPECT_EQ(w->suspends[1].error, 0);
  EXPECT_EQ(w->suspends[1].network, 0);
  EXPECT_FALSE(w->suspends[1].event);
  auto again = ReadWorld(WorldText(*w), "w");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(WorldText(*again), WorldText(*w));
  EXPECT_EQ(WorldText(Scenario{}).find("suspend"), std::string::npos);
}

// A suspend stops the clock and sets it at resume with the error chosen;
// no server answers until the network is back, then the samples come again.
TEST(Sim, SuspendSetsTheClockAndTakesTheNetworkAway) {
  Scenario s;
  s.name = "suspend";
  Server srv;
  srv.address = "192.0.2.1";
  srv.delay = 200 * base::Microsecond;
  s.servers = {srv};
  s.duration = 2 * base::Hour;
  s.settle = 0;
  Scenario slept = s;
  slept.suspends = {Suspend{30 * base::Minute, base::Hour, 2 * base::Second, 60 * base::Second, false}};
  const Result a = sim::Run(s);
  const Result b = sim::Run(slept);
  EXPECT_TRUE(b.suspended);
  EXPECT_FALSE(a.suspended);
  // Polls went unanswered while the network was away, none before.
  EXPECT_EQ(a.answered, a.exchanges);
  EXPECT_LT(b.answered, b.exchanges);
  // The clock was set 2 s behind.
  EXPECT_GT(b.maxMs, 1900);
  EXPECT_LT(a.maxMs, 1);
}

// A built-in scenario written out as a world file and a configuration runs
// exactly as the built-in one does.
TEST(World, DumpedScenariosRunAsTheBuiltInOnes) {
  test::TempDir dir;
  for (Scenario s : StandardScenarios()) {
    SCOPED_TRACE(s.name);
    s.duration = 20 * base::Minute;
    s.settle = 0;
    auto w = ReadWorld(WorldText(s), s.name);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    const std::string cfgPath = base::JoinPath(dir.path(), s.name + ".cfg");
    ASSERT_TRUE(base::WriteFile(cfgPath, ConfigText(s)).ok());
    auto cfg = config::Load(cfgPath);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    w->config = std::make_shared<const config::Config>(*cfg);
    const Result a = sim::Run(s);
    const Result b = sim::Run(*w);
    EXPECT_EQ(FormatResult(s.name, a) + FormatExtra(a), FormatResult(w->name, b) + FormatExtra(b));
    EXPECT_GT(a.updates, 0);
  }
}

// A server's own clock running free: a fixed frequency gains its time
// exactly, a random walk of it spreads the frequency over the seeds as the
// square root of the time. The adaptive client follows the server, so
// its clock ends up where the server's has gone.
TEST(World, AFreeRunningServerClockGainsTimeByItsFrequency) {
  test::TempDir dir;
  const std::string cfgPath = base::JoinPath(dir.path(), "horolin.cfg");
  ASSERT_TRUE(base::WriteFile(cfgPath, "server 192.0.2.1 iburst\ndiscipline adaptive\n").ok());
  auto cfg = config::Load(cfgPath);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto world = [&](const std::string& clockKeys) {
    auto w = ReadWorld("duration 14400\nsettle 7200\nclock ppm=10 api=precise\n"
                       "server 192.0.2.1 delay=0.0002 jitter=0.00005 stratum=1 rootdelay=0 " +
                           clockKeys + "\n",
                       "free");
    EXPECT_TRUE(w.ok()) << w.error().Message();
    Scenario s = w.ok() ? *w : Scenario{};
    s.config = std::make_shared<const config::Config>(*cfg);
    return s;
  };

  // 2 ppm fast for 4 h: 28.8 ms ahead of true time, the client's clock too.
  const Result fast = sim::Run(world("ppm=2"));
  EXPECT_NEAR(fast.finalErrorMs, -28.8, 1.0);
  EXPECT_NEAR(fast.freqErrPPM, 2.0, 0.1);
  const Result still = sim::Run(world("ppm=0"));
  EXPECT_NEAR(still.finalErrorMs, 0, 0.5);

  // 1 ppm per sqrt(hour) for 4 h: a spread of 2 ppm at the end.
  double sum = 0;
  constexpr int kSeeds = 16;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    Scenario s = world("freqwander=1");
    s.seed = static_cast<std::uint64_t>(seed);
    const double f = sim::Run(s).freqErrPPM;
    sum += f * f;
  }
  const double spread = std::sqrt(sum / kSeeds);
  EXPECT_GT(spread, 1.2);
  EXPECT_LT(spread, 3.0);
}

// A falseticker with a bound counts only while its clock is that far off
// (as last read): a single server, always selected.
TEST(World, AFalsetickerWithABoundCountsOnlyWhileThatFarOff) {
  const struct {
    const char* keys;
    std::int64_t least, most;  // seconds counted, of 1200
  } cases[] = {
      {"falseticker", 1190, 1201},
      {"falseticker=0.004", 0, 0},
      {"falseticker=0.002", 1190, 1201},
      // 2 ppm fast from the start: 0.6 ms off after 300 s, seen at the
      // first poll after it; not before.
      {"error=0 ppm=2 falseticker=0.0006", 100, 901},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto w = ReadWorld(
        std::string("duration 1200\nsettle 0\nserver 192.0.2.1 delay=0.0002 error=0.003 ") + c.keys + "\n", "f");
    ASSERT_TRUE(w.ok()) << w.error().Message();
    const Result r = sim::Run(*w);
    EXPECT_GE(r.falsetickerSurvived, c.least);
    EXPECT_LE(r.falsetickerSurvived, c.most);
  }
}

// A leap second, inserted and deleted, stepped and smeared: with step one
// planned step and the error within two hours of it under a millisecond;
// with smear no step, the clock on smeared time within a millisecond, and
// its rate over any 60 s off the smear's by no more than the discipline's
// own wobble (about 3 ppm at most in these worlds over 20 seeds without a
// smear).
TEST(Sim, LeapSecondIsSteppedOnceOrSmearedWithinAMillisecond) {
#ifdef HOROLIN_SIM_FEW_RUNS
  const std::uint64_t seeds = 1;
#else
  const std::uint64_t seeds = 2;
#endif
  for (const char* kind : {"leap_insert", "leap_delete"}) {
    const std::string base = std::string(HOROLIN_SIM_WORLDS) + "/" + kind;
    auto text = base::ReadFile(base + ".txt");
    ASSERT_TRUE(text.ok()) << text.error().Message();
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      for (int smear = 0; smear < 2; ++smear) {
        SCOPED_TRACE(std::string(kind) + (smear ? " smear" : " step") + " seed " + std::to_string(seed));
        auto w = ReadWorld(*text, kind);
        ASSERT_TRUE(w.ok()) << w.error().Message();
        auto cfg = config::Load(base + (smear ? "_smear.cfg" : ".cfg"));
        ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
        w->config = std::make_shared<const config::Config>(*cfg);
        w->seed = seed;
        const Result r = sim::Run(*w);
        ASSERT_TRUE(r.leap);
        EXPECT_LT(r.leapMaxMs, 1.0);
        EXPECT_LT(r.maxMs, 1.0);
        EXPECT_EQ(r.steps, smear ? 0 : 1);
        if (smear) {
          EXPECT_LT(r.smearMaxMs, 1.0);
          EXPECT_LT(r.rateExcessPPM, 3.5);
          EXPECT_LT(r.maxRatePPM, 11.574 + 3.5);
          EXPECT_GT(r.maxRatePPM, 11.0) << "the smear's rate is in the clock";
        } else {
          EXPECT_LT(r.rateExcessPPM, 3.5);
        }
      }
    }
  }
}

TEST(World, ReadsALeapSecond) {
  auto w = ReadWorld("leap 64800 -1\nserver 192.0.2.1\n", "w");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(w->leap.has_value());
  EXPECT_EQ(w->leap->at, 18 * base::Hour);
  EXPECT_EQ(w->leap->sign, -1);
  auto again = ReadWorld(WorldText(*w), "w");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(WorldText(*again), WorldText(*w));
  EXPECT_EQ(WorldText(Scenario{}).find("leap"), std::string::npos);
  for (const char* bad : {"leap 10 +2\n", "leap 10\n", "leap 10.5 +1\n", "leap -1 +1\n"}) {
    EXPECT_FALSE(ReadWorld(bad, "w").ok()) << bad;
  }
}

// The reference worlds of the repository read and run.
TEST(World, ReferenceWorldsRun) {
  for (const char* name : {"offset100ms", "lan30ppm", "internet10ppm", "step10s"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(HOROLIN_SIM_WORLDS) + "/" + name;
    auto text = base::ReadFile(base + ".txt");
    ASSERT_TRUE(text.ok()) << text.error().Message();
    auto w = ReadWorld(*text, name);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    auto cfg = config::Load(base + ".cfg");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    w->config = std::make_shared<const config::Config>(*cfg);
    w->duration = 10 * base::Minute;
    w->settle = 0;
    const Result r = sim::Run(*w);
    EXPECT_GT(r.updates, 0);
  }
}

}  // namespace
}  // namespace horolin::sim
