// The adaptive discipline inside the engine, with samples fed by hand: what
// one update does to the clock and to the log, the step, and the poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/ntp/peer.h"
#include "tests/unit/engine/fakes.h"
#include "tests/unit/engine/sim_engine.h"

namespace horolin::engine {
namespace {

struct AdaptiveTest : ::testing::Test {
  // 20 s past a multiple of 30, so that no status table appears by chance.
  std::shared_ptr<base::ManualClock> truth =
      std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000000 * base::Second));
  clock::SimulatedAdjuster sim =
      clock::NewSimulatedAdjuster(truth, clock::kDefaultIncrement, clock::SimulatedAPI::Precise);
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  config::Config cfg = config::Default();
  std::shared_ptr<Engine> e;
  std::shared_ptr<ntp::Peer> peer;

  AdaptiveTest() {
    cfg.DriftFile.clear();
    cfg.RTCSync = false;
    cfg.Discipline = std::string(config::DisciplineAdaptive);
    sim.clock->SetTimeAdjustment(clock::kDefaultIncrement, false);
  }

  void make() {
    config::Source s;
    s.Kind = std::string(config::SourceKindServer);
    s.Address = "127.0.0.114";
    cfg.Sources = {s};
    auto made = NewSimulatedEngine(cfg, sim, truth, out);
    ASSERT_TRUE(made.ok());
    e = *made;
    base::Cancellation cancel;
    ASSERT_TRUE(e->resolveAndBuildPeers(cancel).ok());
    peer = e->snapshotPeers().front();
  }

  // A reply measuring offset arrives now.
  void feed(base::Duration offset) {
    {
      ntp::PeerLock lock(*peer);
      peer->Stratum = 1;
    }
    const base::Instant now = sim.clock->Now();
    peer->MarkSent(now);
    peer->MarkReachable(now);
    peer->AddSample(ntp::Sample{offset, 200 * base::Microsecond, 10 * base::Microsecond, now, now});
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      truth->Advance(base::Second);
      e->disciplineTick();
    }
  }
  int count(const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = out->Text().find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

TEST_F(AdaptiveTest, OneUpdateRemovesItsOffsetAtTheLargestRate) {
  cfg.MaxSlewRate = 400;
  make();
  feed(10 * base::Millisecond);
  ticks(1);
  EXPECT_EQ(e->disciplineState().updates, 1);
  EXPECT_EQ(count("[INFO] slewing clock offset=10.000ms"), 1) << out->Text();
  // 10 ms at 400 ppm: 25 s, then the clock runs at its frequency again.
  EXPECT_NEAR(sim.clock->RatePPM(), 400, 0.01);
  ticks(30);
  EXPECT_EQ(e->disciplineState().updates, 1);  // one measurement, one update
  EXPECT_EQ(count("slewing clock"), 1);
  EXPECT_NEAR(sim.clock->RatePPM(), 0, 0.01);
  EXPECT_NEAR(base::Seconds(-sim.clock->Offset()), 0.010, 20e-6);
  // The engine hands out the discipline's report: the offset is gone.
  discipline::Report r;
  e->disciplineReport(r);
  EXPECT_EQ(r.updates, 1);
  EXPECT_NEAR(r.lastOffset, 0.010, 1e-9);
  ASSERT_TRUE(r.knownOffsetNow);
  EXPECT_NEAR(r.offsetNow, 0, 20e-6);
  ASSERT_EQ(r.sources.size(), 1u);
  EXPECT_EQ(r.sources[0].samples, 1);
}

// A maxslewrate above 500 lets the phase rate take the total beyond 500, up
// to the adjuster's 10 %: 0.3 s goes in whole ticks at the largest rate that
// ends on one.
TEST_F(AdaptiveTest, MaxSlewRateAbove500RemovesAnOffsetSooner) {
  const struct {
    double maxSlewRate;
    int seconds;     // ticks the phase rate lasts
    double ratePPM;  // its rate
  } cases[] = {{500, 600, 500}, {5000, 60, 5000}, {83333, 4, 75000}, {1e6, 3, 1e5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxSlewRate);
    cfg.MaxSlewRate = c.maxSlewRate;
    make();
    const double start = base::Seconds(-sim.clock->Offset());
    feed(300 * base::Millisecond);
    double fastest = 0;
    for (int i = 0; i < c.seconds; ++i) {
      ticks(1);
      fastest = std::max(fastest, sim.clock->RatePPM());
    }
    EXPECT_NEAR(fastest, c.ratePPM, c.ratePPM * 1e-4);
    EXPECT_NEAR(sim.clock->RatePPM(), c.ratePPM, c.ratePPM * 1e-4);  // still on its last tick
    ticks(1);
    EXPECT_NEAR(sim.clock->RatePPM(), 0, 0.01);
    EXPECT_NEAR(base::Seconds(-sim.clock->Offset()) - start, 0.3, 20e-6);
    EXPECT_EQ(e->disciplineState().updates, 1);
    EXPECT_EQ(e->disciplineState().freqPPM, 0);  // one sample tells no frequency
  }
}

TEST_F(AdaptiveTest, SmallOffsetIsRemovedQuietly) {
  make();
  feed(200 * base::Microsecond);
  ticks(200);
  EXPECT_EQ(e->disciplineState().updates, 1);
  EXPECT_EQ(count("slewing clock"), 0) << out->Text();
  EXPECT_NEAR(base::Seconds(-sim.clock->Offset()), 200e-6, 5e-6);
  EXPECT_NEAR(sim.clock->RatePPM(), 0, 0.01);
}

TEST_F(AdaptiveTest, CorrTimeRatioStretchesThePhaseCorrection) {
  // The same update with ratio 1 and 4: four times the time, a quarter of the rate.
  double rates[2];
  for (int i = 0; i < 2; ++i) {
    cfg.CorrTimeRatio = i == 0 ? 1 : 4;
    make();
    feed(400 * base::Microsecond);
    ticks(1);
    rates[i] = sim.clock->RatePPM();
  }
  EXPECT_GT(rates[0], 0);
  EXPECT_NEAR(rates[1], rates[0] / 4, rates[0] * 0.05);
}

TEST_F(AdaptiveTest, StepKeepsTheRuleAndItsLine) {
  make();
  feed(5 * base::Second);
  ticks(1);
  EXPECT_EQ(count("[WARN] stepping clock by 5.000s (update 1, limit 3, threshold 1.000s)"), 1)
      << out->Text();
  EXPECT_NEAR(base::Seconds(sim.clock->Offset()), -5, 1e-4);
  EXPECT_EQ(count("slewing clock"), 0);
  EXPECT_EQ(peer->Snapshot().Samples, 0);  // the windows are emptied
}

TEST_F(AdaptiveTest, PollFollowsTheSourcesStatistics) {
  make();
  feed(0);
  ticks(1);
  // The peer's own rule raises the poll on a quiet sample; the adaptive
  // discipline holds it at minpoll while the history is short.
  EXPECT_EQ(peer->Snapshot().Poll, 6);
  const base::Instant next = [&] {
    ntp::PeerLock lock(*peer);
    return peer->NextPoll;
  }();
  EXPECT_LT(next - sim.clock->Now(), 65 * base::Second);
}

}  // namespace
}  // namespace horolin::engine
