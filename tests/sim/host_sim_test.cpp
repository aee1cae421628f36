// The world settings beyond the paths: the host's stack latency and stamps,
// lost legs, the clock's frequency steps and cycles, the servers' own noise
// and wander, ticks within exchanges. Each one shows in the figures of a
// quiet LAN under the adaptive discipline, where little else moves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "tests/sim/sim.h"
#include "tests/sim/world.h"
#include "tests/support/testdir.h"

namespace horolin::sim {
namespace {

constexpr int kSeeds = 3;

// One LAN server, a clock 10 ppm fast, three hours, figures after the first.
Scenario quietLan() {
  Scenario s;
  s.name = "quiet_lan";
  Server srv;
  srv.address = "192.0.2.1";
  srv.delay = 200 * base::Microsecond;
  srv.jitter = 50 * base::Microsecond;
  srv.stratum = 1;
  srv.rootDelay = 0;
  srv.rootDisp = 0;
  s.servers = {srv};
  s.clockPPM = 10;
  s.duration = 3 * base::Hour;
  s.settle = 1 * base::Hour;
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "horolin.cfg");
  EXPECT_TRUE(base::WriteFile(path, "server 192.0.2.1 iburst\ndiscipline adaptive\n"));
  auto cfg = config::Load(path);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  if (cfg.ok()) s.config = std::make_shared<const config::Config>(*cfg);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The medians over kSeeds seeds of the figures the cases look at.
struct Figures {
  double rmsMs, meanMs, maxMs, convergeS, finalMs, freqErrPPM, answeredShare;
  std::int64_t ticksInExchanges = 0;
};

Figures run(Scenario s) {
  std::vector<double> rms, mean, max, converge, final, freq, answered;
  Figures f{};
  for (int seed = 1; seed <= kSeeds; ++seed) {
    s.seed = static_cast<std::uint64_t>(seed);
    const Result r = sim::Run(s);
    rms.push_back(r.rmsMs);
    mean.push_back(r.meanMs);
    max.push_back(r.maxMs);
    converge.push_back(r.convergeS < 0 ? 1e9 : r.convergeS);
    final.push_back(std::fabs(r.finalErrorMs));
    freq.push_back(std::fabs(r.freqErrPPM));
    answered.push_back(static_cast<double>(r.answered) / static_cast<double>(r.exchanges));
    f.ticksInExchanges += r.ticksInExchanges;
  }
  f.rmsMs = median(rms);
  f.meanMs = median(mean);
  f.maxMs = median(max);
  f.convergeS = median(converge);
  f.finalMs = median(final);
  f.freqErrPPM = median(freq);
  f.answeredShare = median(answered);
  return f;
}

// Thirty runs of hours each: left to the native and Windows trees.
TEST(HostSim, EachSettingShowsInTheFigures) {
#ifdef HOROLIN_SIM_FEW_RUNS
  GTEST_SKIP() << "many runs: left to the native and Windows trees";
#endif
  const Figures idle = run(quietLan());
  ASSERT_LT(idle.rmsMs, 0.02);
  EXPECT_NEAR(idle.meanMs, 0, 0.01);
  EXPECT_EQ(idle.answeredShare, 1);

  struct Case {
    const char* what;
    std::function<void(Scenario&)> set;
    std::function<void(const Figures&)> check;
  };
  const Case cases[] = {
      // Read late, a reply looks early: the clock settles about half the
      // receive latency less the transmit latency (350 and 120 us on
      // average) behind.
      {"busy host", [](Scenario& s) { s.host = BusyHost(); },
       [&](const Figures& f) {
         EXPECT_GT(f.meanMs - idle.meanMs, 0.05);
         EXPECT_LT(f.meanMs - idle.meanMs, 0.15);
       }},
      // Stamped on the wire, the exchange does not see the host at all.
      {"busy host with both stamps",
       [](Scenario& s) {
         s.host = BusyHost();
         s.host.stamps = HostStamps::Both;
       },
       [&](const Figures& f) {
         EXPECT_NEAR(f.meanMs, idle.meanMs, 0.01);
         EXPECT_LT(f.rmsMs, 1.5 * idle.rmsMs + 0.005);
       }},
      // The receive stamp alone leaves the transmit latency: half of it
      // ahead.
      {"busy host with receive stamps",
       [](Scenario& s) {
         s.host = BusyHost();
         s.host.stamps = HostStamps::Received;
       },
       [&](const Figures& f) {
         EXPECT_LT(f.meanMs - idle.meanMs, -0.01);
         EXPECT_GT(f.meanMs - idle.meanMs, -0.1);
       }},
      // A leg in three lost: about half the exchanges come back, and the
      // rest still keep the clock.
      {"lost legs", [](Scenario& s) { s.servers[0].loss = 0.3; },
       [&](const Figures& f) {
         EXPECT_GT(f.answeredShare, 0.35);
         EXPECT_LT(f.answeredShare, 0.65);
         EXPECT_LT(f.rmsMs, 0.05);
       }},
      // 5 ppm more at half past one: the error leaves the millisecond and
      // comes back, the frequency is found again.
      {"frequency step",
       [](Scenario& s) { s.frequencySteps = {FrequencyStep{90 * base::Minute, 5}}; },
       [&](const Figures& f) {
         EXPECT_GT(f.maxMs, 1);
         EXPECT_GT(f.convergeS, 90 * 60);
         EXPECT_LT(f.convergeS, 150 * 60);
         EXPECT_LT(f.finalMs, 0.05);
         EXPECT_LT(f.freqErrPPM, 0.05);
       }},
      // 3 ppm up and down every hour: followed, though not as closely as a
      // constant rate.
      {"frequency cycle",
       [](Scenario& s) {
         s.cyclePPM = 3;
         s.cyclePeriod = base::Hour;
       },
       [&](const Figures& f) {
         EXPECT_GT(f.rmsMs, 3 * idle.rmsMs);
         EXPECT_LT(f.rmsMs, 0.5);
       }},
      // The server's own clock: its noise and its wander reach the client.
      {"server noise", [](Scenario& s) { s.servers[0].noise = 200 * base::Microsecond; },
       [&](const Figures& f) {
         EXPECT_GT(f.rmsMs, 5 * idle.rmsMs);
         EXPECT_LT(f.rmsMs, 0.5);
       }},
      {"server wander", [](Scenario& s) { s.servers[0].wander = 1 * base::Millisecond; },
       [&](const Figures& f) { EXPECT_GT(f.rmsMs, 0.3); }},
      // A server 2 ms ahead from half past one on: the clock follows it.
      {"server error changes",
       [](Scenario& s) {
         Server later = s.servers[0];
         later.clockError = 2 * base::Millisecond;
         s.serverChanges = {ServerChange{90 * base::Minute, later}};
       },
       [&](const Figures& f) {
         EXPECT_NEAR(f.finalMs, 2, 0.1);
         EXPECT_LT(f.meanMs, -1);
       }},
      // One leg slower than the other looks like a server ahead (the
      // outbound leg) or behind (the return leg).
      {"outbound leg's jitter", [](Scenario& s) { s.servers[0].jitterOut = 1 * base::Millisecond; },
       [&](const Figures& f) { EXPECT_LT(f.meanMs - idle.meanMs, -0.02); }},
      {"return leg's jitter", [](Scenario& s) { s.servers[0].jitterBack = 1 * base::Millisecond; },
       [&](const Figures& f) { EXPECT_GT(f.meanMs - idle.meanMs, 0.02); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s = quietLan();
    c.set(s);
    c.check(run(s));
  }
}

// The samples' offsets and round trips as the engine logs them, in ms.
class SampleLog final : public base::Writer {
 public:
  bool Write(std::string_view line) override {
    if (line.find(" sample ") == std::string_view::npos) return true;
    offsetsMs.push_back(value(line, " offset="));
    delaysMs.push_back(value(line, " delay="));
    return true;
  }
  std::vector<double> offsetsMs, delaysMs;

 private:
  static double value(std::string_view line, std::string_view key) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return NAN;
    const std::string rest(line.substr(at + key.size()));
    std::size_t used = 0;
    const double v = std::stod(rest, &used);
    const std::string unit = rest.substr(used, 2);
    return unit == "us" ? v / 1000 : unit == "ms" ? v : v * 1000;
  }
};

// Congestion comes in episodes: a quarter of the time, in runs of samples,
// not one sample here and there. On both legs the held-up samples' offsets
// scatter about none; on the outbound leg alone the server looks ahead.
TEST(HostSim, CongestionComesAndGoesInEpisodes) {
  const struct {
    Legs legs;
    double minMeanMs, maxMeanMs;  // of the held-up samples' offsets
  } cases[] = {{Legs::Both, -1, 1}, {Legs::Out, 1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legs == Legs::Both ? "both legs" : "outbound leg");
    Scenario s = quietLan();
    s.minPoll = 4;
    s.maxPoll = 4;
    s.config = nullptr;  // polled every 16 s
    s.duration = 12 * base::Hour;
    s.servers[0].congestion = 5 * base::Millisecond;
    s.servers[0].congested = 300 * base::Second;
    s.servers[0].uncongested = 900 * base::Second;
    s.servers[0].congestionLegs = c.legs;
    auto log = std::make_shared<SampleLog>();
    s.log = log;
    sim::Run(s);
    const std::vector<double>& d = log->delaysMs;
    ASSERT_GT(d.size(), 500u);
    int held = 0, changes = 0;
    double offsets = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      const bool up = d[i] > 1.5;
      held += up;
      if (up) offsets += log->offsetsMs[i];
      if (i > 0 && up != (d[i - 1] > 1.5)) ++changes;
    }
    const double share = static_cast<double>(held) / static_cast<double>(d.size());
    EXPECT_GT(share, 0.08);
    EXPECT_LT(share, 0.5);
    EXPECT_GT(offsets / held, c.minMeanMs);
    EXPECT_LT(offsets / held, c.maxMeanMs);
    // Samples held up at random with that share would change from one to
    // the other 2 share (1 - share) times per sample.
    EXPECT_LT(changes, share * (1 - share) * static_cast<double>(d.size()));
    EXPECT_GT(changes, 20);
  }
}

// On a 20 ms path, one tick in fifty falls while a reply is on its way;
// only with interleaving does the driver let it.
TEST(HostSim, InterleavedTicksFallWithinExchanges) {
  Scenario s = quietLan();
  s.servers[0].delay = 20 * base::Millisecond;
  EXPECT_EQ(run(s).ticksInExchanges, 0);
  s.host.interleave = true;
  EXPECT_GT(run(s).ticksInExchanges, 0);
}

// Every world of the repository, the busy hosts' among them, reads and
// runs with its configuration.
TEST(HostSim, EveryWorldOfTheRepositoryRuns) {
  int worlds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(HOROLIN_SIM_WORLDS)) {
    if (entry.path().extension() != ".txt") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++worlds;
    auto text = base::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok()) << text.error().Message();
    auto w = ReadWorld(*text, name);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    std::filesystem::path cfgPath = entry.path();
    cfgPath.replace_extension(".cfg");
    auto cfg = config::Load(cfgPath.string());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    w->config = std::make_shared<const config::Config>(*cfg);
    w->duration = 10 * base::Minute;
    w->settle = 0;
    const Result r = sim::Run(*w);
    EXPECT_GT(r.updates, 0);
  }
  EXPECT_GT(worlds, 0);
}

}  // namespace
}  // namespace horolin::sim
