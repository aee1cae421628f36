// The disciplines driven through their seam alone: a fake clock that
// records what they do to it and integrates the rates they set, the way the
// system clock would.
#include "internal/discipline/discipline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "tests/support/capture.h"
#include "internal/ntp/peer.h"

namespace horolin::discipline {
namespace {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::shared_ptr<base::ManualClock> t) : time(std::move(t)) {}

  base::Instant Now() override { return time->Now(); }
  double FrequencyPPM() override { return freq; }
  void SetFrequencyPPM(double ppm) override {
    freq = ppm;
    setRate(ppm);
    ++frequencyWrites;
  }
  void HoldFrequencyPPM(double ppm) override { freq = ppm; }
  void SetRatePPM(double ppm, double) override { setRate(ppm); }
  base::Status Slew(base::Duration offset, double maxRatePPM) override {
    slews.push_back(offset);
    slewRate = maxRatePPM;
    return base::Ok();
  }
  std::int64_t CountUpdate(base::Duration offset) override {
    offsets.push_back(offset);
    return static_cast<std::int64_t>(offsets.size());
  }
  StepOutcome StepIfDue(base::Duration, std::int64_t) override { return step; }
  void SaveDriftOnUpdate() override { ++driftTriggers; }
  void RequestRTCSync() override { ++rtcRequests; }
  void PollMovedEarlier(ntp::Peer&) override { ++pollsMovedEarlier; }

  // Seconds the rates set so far have moved the clock by up to now.
  double Corrected() {
    return corrected + rate / 1e6 * base::Seconds(time->Now() - since);
  }

  std::shared_ptr<base::ManualClock> time;
  double freq = 0;
  int frequencyWrites = 0;
  std::vector<base::Duration> slews;
  double slewRate = 0;
  std::vector<base::Duration> offsets;
  StepOutcome step = StepOutcome::NotDue;
  int driftTriggers = 0;
  int rtcRequests = 0;
  int pollsMovedEarlier = 0;

 private:
  void setRate(double ppm) {
    corrected = Corrected();
    since = time->Now();
    rate = ppm;
  }
  double corrected = 0;
  double rate = 0;
  base::Instant since;
};

struct Fixture {
  std::shared_ptr<base::ManualClock> time =
      std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000020 * base::Second));
  FakeClock clock{time};
  std::shared_ptr<logging::Logger> log =
      logging::Logger::New(std::make_shared<test::CaptureWriter>(), true, time);
  std::vector<std::shared_ptr<ntp::Peer>> peers{
      ntp::NewPeer("a", "127.0.0.1", "server", 4, 4, false, false, false, {time, {}})};
  std::vector<ntp::PeerSnapshot> snapshots{1};
  std::vector<ntp::PeerSnapshot> survivors;

  Fixture() {
    ntp::PeerLock lock(*peers[0]);
    peers[0]->Stratum = 2;
  }
  void sample(double offset) {
    const base::Instant now = time->Now();
    peers[0]->MarkSent(now);
    peers[0]->MarkReachable(now);
    peers[0]->AddSample(ntp::Sample{static_cast<base::Duration>(offset * 1e9), base::Millisecond,
                                    base::Millisecond, now, now});
  }
  void tick(Discipline& d) {
    peers[0]->SnapshotInto(snapshots[0]);
    survivors = snapshots;
    d.Tick(Input{time->Now(), peers, snapshots, survivors, true});
  }
};

TEST(Classic, OneUpdatePerMeasurement) {
  struct Case {
    const char* name;
    double offset;  // s
    StepOutcome step;
    bool frequency;  // a frequency write and a drift-save trigger
    bool slew;
  };
  const Case cases[] = {
      {"trim only", 200e-6, StepOutcome::NotDue, true, false},
      {"slew", -2e-3, StepOutcome::NotDue, true, true},
      {"stepped", 2, StepOutcome::Stepped, false, false},
      {"step refused", 2, StepOutcome::Refused, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.clock.freq = 1.5;  // as loaded from a drift file
    f.clock.step = c.step;
    auto d = NewClassic(Settings{400, 1, 6}, f.clock, *f.log);
    f.sample(c.offset);
    f.tick(*d);
    f.time->Advance(base::Second);
    f.tick(*d);  // the same measurement again
    ASSERT_EQ(f.clock.offsets.size(), 1u);
    EXPECT_NEAR(base::Seconds(f.clock.offsets[0]), c.offset, 1e-8);
    const double want = c.frequency ? ClassicFrequency(1.5, f.clock.offsets[0], 400) : 1.5;
    EXPECT_EQ(f.clock.freq, want);
    EXPECT_EQ(f.clock.frequencyWrites, c.frequency ? 1 : 0);
    EXPECT_EQ(f.clock.driftTriggers, c.frequency ? 1 : 0);
    ASSERT_EQ(f.clock.slews.size(), c.slew ? 1u : 0u);
    if (c.slew) {
      EXPECT_EQ(f.clock.slews[0], f.clock.offsets[0]);
      EXPECT_EQ(f.clock.slewRate, 400);
      EXPECT_EQ(f.clock.rtcRequests, 1);
    }

    Report r;
    d->Fill(f.time->Now(), r);
    EXPECT_EQ(r.updates, 1);
    EXPECT_NEAR(r.lastOffset, c.offset, 1e-8);
    EXPECT_EQ(r.freqPPM, want);
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].address, "127.0.0.1");
    EXPECT_EQ(r.sources[0].samples, 1);
  }
}

TEST(Classic, FrequencyStepIsBoundedAndSoIsTheFrequency) {
  struct Case {
    double current;
    base::Duration offset;
    double maxSlewRate;
    double want;
  };
  const Case cases[] = {
      {0, 100 * base::Microsecond, 500, 0.15625},  // 1e-4 × 0.1 × 1e6 / 64
      {10, -100 * base::Microsecond, 500, 10 - 0.15625},
      {0, base::Second, 500, 5},  // at most 5 ppm per update
      {0, -base::Second, 500, -5},
      {498, base::Second, 500, 500},  // never beyond maxslewrate
      {-98, -base::Second, 100, -100},
      // A bound that is not positive is the adjuster's 500 ppm.
      {0, 100 * base::Microsecond, -5, 0.15625},
      {0, -100 * base::Microsecond, 0, -0.15625},
      {498, base::Second, -5, 500},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ClassicFrequency(c.current, c.offset, c.maxSlewRate), c.want)
        << c.current << " " << c.offset;
  }
}

// corrtimeratio out of its range: one WARN at start, and the nearest bound
// is used; one that is not positive counts as 1 without a word here.
TEST(Adaptive, CorrTimeRatioOutOfRangeIsClampedWithAWarning) {
  struct Case {
    double ratio;
    std::string warn;  // empty: none
  };
  const Case cases[] = {
      {1, ""},
      {100, ""},
      {0.1, ""},
      {1e10, "[WARN] corrtimeratio 1e+10 is outside 0.1 to 100; 100 is used\n"},
      {0.001, "[WARN] corrtimeratio 0.001 is outside 0.1 to 100; 0.1 is used\n"},
      {0, ""},
      {-3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    Fixture f;
    auto out = std::make_shared<test::CaptureWriter>();
    auto log = logging::Logger::New(out, true, f.time);
    auto d = NewAdaptive(Settings{500, c.ratio, 4}, f.clock, *log);
    if (c.warn.empty()) {
      EXPECT_EQ(out->Count("[WARN]"), 0) << out->Text();
    } else {
      EXPECT_EQ(out->Count("[WARN]"), 1) << out->Text();
      EXPECT_TRUE(out->Contains(c.warn)) << out->Text();
    }
  }
}

// A clock 10 ppm slow, polled every 16 s without noise: the adaptive loop
// finds the frequency through the seam alone, and its report agrees with
// what the fake clock shows.
TEST(Adaptive, TracksASlowClockAndReportsWhatItSees) {
  Fixture f;
  auto d = NewAdaptive(Settings{500, 1, 4}, f.clock, *f.log);
  const base::Instant start = f.time->Now();
  auto trueOffset = [&] {
    return 10e-6 * base::Seconds(f.time->Now() - start) - f.clock.Corrected();
  };
  for (int s = 1; s <= 2000; ++s) {
    f.time->Advance(base::Second);
    if (s % 16 == 0) f.sample(trueOffset());
    f.tick(*d);
  }
  EXPECT_LT(std::fabs(trueOffset()), 5e-6);
  EXPECT_NEAR(f.clock.freq, 10, 0.05);
  EXPECT_GT(f.clock.driftTriggers, 100);

  Report r;
  d->Fill(f.time->Now(), r);
  EXPECT_EQ(r.updates, static_cast<std::int64_t>(f.clock.offsets.size()));
  EXPECT_NEAR(r.updateInterval, 16, 1e-9);
  EXPECT_EQ(r.freqPPM, f.clock.freq);
  ASSERT_TRUE(r.knownOffsetNow);
  EXPECT_NEAR(r.offsetNow, trueOffset(), 1e-6);
  EXPECT_LT(r.rmsOffset, 1e-5);
  ASSERT_TRUE(r.knownSkew);
  EXPECT_LT(r.skewPPM, 1);
  ASSERT_EQ(r.sources.size(), 1u);
  const SourceReport& src = r.sources[0];
  EXPECT_EQ(src.name, "a");
  EXPECT_EQ(src.address, "127.0.0.1");
  EXPECT_GE(src.samples, 3);
  EXPECT_GE(src.runs, 1);
  EXPECT_NEAR(src.spanSeconds, 16.0 * (src.samples - 1), 1e-6);
  EXPECT_NEAR(src.offset, trueOffset(), 1e-6);
  EXPECT_NEAR(src.freqPPM, 10, 0.05);
}

// A clock 10 ppm slow, read through 30 us of noise whenever its peer is due,
// its polls settled at 1024 s; then its frequency jumps by 5 ppm. The first
// sample after the jump brings the next poll forward to the short interval
// after it (the worker asleep until the planned one is told), and the poll
// rises again as the new line settles.
TEST(Adaptive, JumpOfTheFrequencyBringsTheNextPollForward) {
  Fixture f;
  auto peer = ntp::NewPeer("a", "127.0.0.1", "server", 6, 10, false, false, false, {f.time, {}});
  peer->AdaptPoll = false;
  {
    ntp::PeerLock lock(*peer);
    peer->Stratum = 2;
  }
  f.peers = {peer};
  auto d = NewAdaptive(Settings{500, 1, 6}, f.clock, *f.log);
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0, 30e-6);
  const base::Instant start = f.time->Now();
  double jumpAt = 1e9;
  auto natural = [&](double t) { return 10e-6 * t + (t > jumpAt ? 5e-6 * (t - jumpAt) : 0); };
  auto trueOffset = [&] { return natural(base::Seconds(f.time->Now() - start)) - f.clock.Corrected(); };
  auto run = [&](double until, const std::function<bool()>& stop) {
    while (base::Seconds(f.time->Now() - start) < until) {
      f.time->Advance(base::Second);
      if (peer->Due(f.time->Now())) {
        f.sample(trueOffset() + noise(gen));
        f.tick(*d);
        if (stop && stop()) return;
      }
      f.tick(*d);
    }
  };
  run(8 * 3600, nullptr);
  ASSERT_EQ(peer->Snapshot().Poll, 10);
  // 500 s after the last sample: the next, about 524 s later, is 2.6 ms off.
  jumpAt = base::Seconds(peer->Snapshot().LastRecv - start) + 500;
  ASSERT_EQ(f.clock.pollsMovedEarlier, 0);
  // Up to the first sample after the jump.
  run(jumpAt + 2048, [&] { return base::Seconds(f.time->Now() - start) > jumpAt; });
  const ntp::PeerSnapshot after = peer->Snapshot();
  EXPECT_EQ(f.clock.pollsMovedEarlier, 1);
  EXPECT_EQ(after.Poll, 6);
  EXPECT_LE(after.NextPoll - after.LastRecv, 65 * base::Second);
  // Within two minutes of it the clock is back within 0.2 ms, and hours
  // later the polls are long again, the new frequency found.
  run(base::Seconds(after.LastRecv - start) + 120, nullptr);
  EXPECT_LT(std::fabs(trueOffset()), 0.2e-3);
  run(jumpAt + 6 * 3600, nullptr);
  EXPECT_GE(peer->Snapshot().Poll, 9);
  EXPECT_NEAR(f.clock.freq, 15, 0.1);
  EXPECT_LT(std::fabs(trueOffset()), 0.2e-3);
}

// The phase rate of an update ends at the moment NextWake names, not a tick
// earlier or later, so that a worker that sleeps until then removes the
// offset exactly.
TEST(Adaptive, PhaseRateEndsAtItsWake) {
  Fixture f;
  auto d = NewAdaptive(Settings{400, 1, 4}, f.clock, *f.log);
  EXPECT_TRUE(d->NextWake().IsZero());
  f.sample(10e-3);
  f.tick(*d);
  ASSERT_EQ(f.clock.offsets.size(), 1u);
  // 10 ms at 400 ppm: 25 s.
  const base::Instant end = d->NextWake();
  ASSERT_FALSE(end.IsZero());
  EXPECT_EQ(end - f.time->Now(), 25 * base::Second);
  f.time->Advance(25 * base::Second - 1);
  f.tick(*d);
  EXPECT_NEAR(f.clock.Corrected(), 10e-3, 1e-9);
  EXPECT_EQ(d->NextWake(), end);  // still in force
  f.time->Advance(1);
  f.tick(*d);
  EXPECT_TRUE(d->NextWake().IsZero());
  f.time->Advance(100 * base::Second);
  EXPECT_NEAR(f.clock.Corrected(), 10e-3, 1e-9);  // and no more
}

}  // namespace
}  // namespace horolin::discipline
