#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/discipline/discipline.h"
#include "internal/engine/engine.h"
#include "internal/engine/resume.h"
#include "internal/ntp/peer.h"
#include "tests/unit/engine/fakes.h"
#include "tests/unit/engine/sim_engine.h"

namespace horolin::engine {
namespace {

using base::Duration;
using base::Instant;
using base::Second;

TEST(ResumeWatch, TakesOnlyAJumpAgainstTheTimeAwakeForAResume) {
  struct Case {
    const char* what;
    Duration wall;     // how far the wall reading moved
    Duration awake;    // how long the machine was awake meanwhile
    Duration stepped;  // steps the engine made in between
    double ratePPM;    // the rate written after the first reading
    std::optional<Duration> jump;
  };
  const Case cases[] = {
      {"half a minute awake", 30 * Second, 30 * Second, 0, 0, std::nullopt},
      {"an hour asleep, set 2 s behind", 3598 * Second, 0, 0, 0, 3598 * Second},
      {"set back while awake", 28 * Second, 30 * Second, 0, 0, -2 * Second},
      {"within the floor", 30 * Second + 400 * base::Millisecond, 30 * Second, 0, 0, std::nullopt},
      {"just past the floor", 600 * base::Millisecond, 0, 0, 0, 600 * base::Millisecond},
      {"a step of the engine's own", 35 * Second, 30 * Second, 5 * Second, 0, std::nullopt},
      {"a step and more", 3635 * Second, 30 * Second, 5 * Second, 0, 3600 * Second},
      // 1 % of the time between the readings: more than any rate moves it.
      {"a fast rate over an hour", 3600 * Second + 30 * Second, 3600 * Second, 0, 0, std::nullopt},
      // A phase rate of 5 % (maxslewrate above 500) for half a minute.
      {"a phase rate written", 31500 * base::Millisecond, 30 * Second, 0, 50000, std::nullopt},
      {"no phase rate", 31500 * base::Millisecond, 30 * Second, 0, 0, 1500 * base::Millisecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResumeWatch w;
    const Instant t0 = Instant::WithMonotonic(1700000000 * Second, 5 * Second);
    EXPECT_FALSE(w.Check(t0, 100 * Second).has_value());  // the first reading
    w.Stepped(c.stepped);
    w.Rate(c.ratePPM);
    const Instant t1 = Instant::WithMonotonic(t0.UnixNanos() + c.wall, 5 * Second + c.wall);
    EXPECT_EQ(w.Check(t1, 100 * Second + c.awake), c.jump);
    // Each reading starts from the last: nothing more without another jump.
    w.Rate(0);
    const Instant t2 = Instant::WithMonotonic(t1.UnixNanos() + Second, t1.MonotonicNanos() + Second);
    EXPECT_FALSE(w.Check(t2, 100 * Second + c.awake + Second).has_value());
  }
  // Without a count of time awake the monotonic reading stands in; without
  // either there is nothing to compare.
  ResumeWatch mono;
  mono.Check(Instant::WithMonotonic(0, 0), std::nullopt);
  EXPECT_EQ(mono.Check(Instant::WithMonotonic(3600 * Second, Second), std::nullopt), 3599 * Second);
  ResumeWatch none;
  none.Check(Instant::FromUnixNanos(0), std::nullopt);
  EXPECT_FALSE(none.Check(Instant::FromUnixNanos(3600 * Second), std::nullopt).has_value());
}

// An engine on the simulated clock, its peers fed by hand, well past the
// makestep limit.
struct ResumeTest : ::testing::Test {
  std::shared_ptr<base::ManualClock> truth =
      std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000000 * base::Second));
  clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(truth);
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>(truth);
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  config::Config cfg = config::Default();
  std::shared_ptr<Engine> e;
  std::vector<std::shared_ptr<ntp::Peer>> peers;

  ResumeTest() {
    truth->SetAutoAdvance(true);  // a step waits for its moment
    cfg.DriftFile.clear();
    cfg.RTCSync = false;
    sim.clock->SetTimeAdjustment(clock::kDefaultIncrement, false);
  }

  void make(int nPeers = 1, std::string_view discipline = config::DisciplineClassic) {
    cfg.Discipline = std::string(discipline);
    for (int i = 0; i < nPeers; ++i) {
      config::Source s;
      s.Kind = std::string(config::SourceKindServer);
      s.Address = "127.0.0." + std::to_string(61 + i);
      cfg.Sources.push_back(s);
    }
    auto made = NewSimulatedEngine(cfg, sim, truth, out, base::Instant::FromUnixNanos(0), net);
    ASSERT_TRUE(made.ok());
    e = *made;
    base::Cancellation cancel;
    ASSERT_TRUE(e->resolveAndBuildPeers(cancel).ok());
    peers = e->snapshotPeers();
    // Past the limit of three updates that may step.
    for (int i = 0; i < 5; ++i) update(100 * base::Microsecond);
  }

  // A poll of peer i answered with offset: a fresh sample received now.
  void feed(std::size_t i, Duration offset) {
    const auto& p = peers[i];
    {
      ntp::PeerLock lock(*p);
      p->Stratum = 2;
    }
    const base::Instant now = sim.clock->Now();
    p->MarkSent(now);
    p->MarkReachable(now);
    p->AddSample(ntp::Sample{offset, base::Millisecond, base::Millisecond, now, now});
  }
  void tick(Duration after = base::Second) {
    truth->Advance(after);
    e->disciplineTick();
  }
  void update(Duration offset) {
    for (std::size_t i = 0; i < peers.size(); ++i) feed(i, offset);
    tick();
  }
  std::int64_t samples(std::size_t i) { return peers[i]->Snapshot().Samples; }
  std::int64_t burstLeft(std::size_t i) {
    ntp::PeerLock lock(*peers[i]);
    return peers[i]->BurstLeft;
  }
  // Every burst poll of every peer sent without an answer.
  void pollsGoUnanswered() {
    for (const auto& p : peers) {
      for (;;) {
        {
          ntp::PeerLock lock(*p);
          if (p->BurstLeft == 0) break;
        }
        p->MarkSent(sim.clock->Now());
      }
    }
  }
};

// After a resume the first update steps the clock past the makestep limit,
// once, and only with samples taken after it.
TEST_F(ResumeTest, ResumeDropsTheSamplesPollsEverySourceAndAllowsOneStep) {
  make(2);
  ASSERT_GT(samples(0), 0);
  tick(base::Hour);
  e->Resumed("the system resumed from sleep");
  EXPECT_TRUE(out->Contains("[INFO] resume: the system resumed from sleep; dropping the samples from before, "
                            "polling every source\n"))
      << out->Text();
  EXPECT_EQ(e->Resumes(), 1);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(samples(i), 0);
    EXPECT_GT(burstLeft(i), 0);
    EXPECT_TRUE(peers[i]->Due(sim.clock->Now()));
  }
  // No update without a sample from after the resume.
  const std::int64_t before = e->disciplineState().updates;
  tick();
  EXPECT_EQ(e->disciplineState().updates, before);
  // The network answers: every source is polled once more, and the update
  // steps the clock.
  const std::int64_t bursts = e->Bursts();
  feed(0, 2 * Second);
  tick();
  EXPECT_TRUE(out->Contains("[INFO] resume: 127.0.0.61 answers ")) << out->Text();
  EXPECT_EQ(e->Bursts(), bursts + 1);
  EXPECT_TRUE(out->Contains(
      base::Sprintf("[WARN] stepping clock by 2.000s (update %lld, after resume, threshold 1.000s)\n",
                    static_cast<long long>(before + 1))))
      << out->Text();
  EXPECT_LT(clock::absDuration(sim.clock->Offset() + 2 * Second), 10 * base::Millisecond);
  // One step only: the next offset over the threshold is slewed.
  update(3 * Second);
  EXPECT_EQ(out->Text().find("stepping clock by 3.000s"), std::string::npos) << out->Text();
  EXPECT_TRUE(out->Contains("slewing clock offset=3.000s")) << out->Text();
  // Nor does the engine's own step count as a resume.
  EXPECT_EQ(e->Resumes(), 1);
}

// Resumes the system does not tell of: the wall reading jumps against the
// time the machine was awake.
TEST_F(ResumeTest, TickFindsAResumeNobodyToldOf) {
  make();
  sim.clock->Asleep(base::Hour);
  truth->Advance(base::Hour);
  sim.clock->StepWall(-2 * Second);
  tick();
  EXPECT_TRUE(out->Contains("[INFO] resume: the clock moved 3598.000s against the time the system was awake; "
                            "dropping the samples from before, polling every source\n"))
      << out->Text();
  EXPECT_EQ(e->Resumes(), 1);
  EXPECT_EQ(samples(0), 0);
  // A paused virtual machine: its monotonic reading stood still as well,
  // the wall was set on.
  truth->Advance(2 * kResumeMerge);
  sim.clock->StepWall(30 * Second);
  tick();
  EXPECT_EQ(e->Resumes(), 2);
  // The event that comes after the watch saw it is the same resume.
  e->Resumed("the system resumed from sleep");
  EXPECT_EQ(e->Resumes(), 2);
  EXPECT_TRUE(out->Contains("[INFO] resume: the system resumed from sleep, ")) << out->Text();
  EXPECT_TRUE(out->Contains(" after the one dealt with already\n")) << out->Text();
}

// While no source answers, the bursts go on for kResumeRetryFor, then the
// polls keep their schedule.
TEST_F(ResumeTest, BurstsAgainWhileTheNetworkDoesNotAnswer) {
  make(2);
  e->Resumed("the system resumed from sleep");
  const std::int64_t first = e->Bursts();
  tick();
  EXPECT_EQ(e->Bursts(), first);  // the burst is still on
  pollsGoUnanswered();
  tick(10 * Second);
  EXPECT_EQ(e->Bursts(), first + 1);
  EXPECT_GT(burstLeft(0), 0);
  EXPECT_GT(burstLeft(1), 0);
  pollsGoUnanswered();
  tick(kResumeRetryFor);
  EXPECT_TRUE(out->Contains("[INFO] resume: no source answered within ")) << out->Text();
  EXPECT_EQ(e->Bursts(), first + 1);
  pollsGoUnanswered();
  tick(10 * Second);
  EXPECT_EQ(e->Bursts(), first + 1);
  EXPECT_EQ(out->Text().find("answers"), std::string::npos) << out->Text();
}

TEST_F(ResumeTest, NetworkThatCameBackIsTakenAsAResume) {
  make(2);
  // The sources answer: a change of the network leaves them alone.
  e->NetworkChanged();
  EXPECT_TRUE(out->Contains("[INFO] network change: 2 of 2 polled source(s) answered their last poll; nothing "
                            "to do\n"))
      << out->Text();
  EXPECT_EQ(e->Resumes(), 0);
  EXPECT_GT(samples(0), 0);
  // One source misses its poll: still not a gap.
  peers[0]->MarkSent(sim.clock->Now());
  e->NetworkChanged();
  EXPECT_EQ(e->Resumes(), 0);
  // Both miss: the network was gone and is back.
  peers[1]->MarkSent(sim.clock->Now());
  e->NetworkChanged();
  EXPECT_TRUE(out->Contains("[INFO] network back: no source answered its last poll; dropping the samples from "
                            "before, polling every source\n"))
      << out->Text();
  EXPECT_EQ(e->Resumes(), 1);
  EXPECT_EQ(samples(0), 0);
  EXPECT_GT(burstLeft(0), 0);
  // Another change while the sources have not answered yet polls them at once.
  const std::int64_t bursts = e->Bursts();
  e->NetworkChanged();
  EXPECT_TRUE(out->Contains("[INFO] network change: polling every source\n")) << out->Text();
  EXPECT_EQ(e->Bursts(), bursts + 1);
  EXPECT_EQ(e->Resumes(), 1);
}

// The adaptive discipline's histories start again after a resume: what
// they held was measured against the clock before it.
TEST_F(ResumeTest, AdaptiveHistoriesStartAgain) {
  make(1, config::DisciplineAdaptive);
  discipline::Report r;
  e->disciplineReport(r);
  ASSERT_EQ(r.sources.size(), 1u);
  ASSERT_GT(r.sources[0].samples, 2);
  e->Resumed("the system resumed from sleep");
  tick();
  e->disciplineReport(r);
  EXPECT_EQ(r.sources[0].samples, 0);
  feed(0, 2 * Second);
  tick();
  EXPECT_TRUE(out->Contains("(update 6, after resume, threshold 1.000s)")) << out->Text();
  update(50 * base::Microsecond);
  e->disciplineReport(r);
  // The two from after the resume (in the history's frame the step is one
  // more correction), none from before.
  EXPECT_EQ(r.sources[0].samples, 2);
}

}  // namespace
}  // namespace horolin::engine
