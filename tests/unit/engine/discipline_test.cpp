#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/drift.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"
#include "internal/ntp/peer.h"
#include "tests/support/civil.h"
#include "tests/support/testdir.h"
#include "tests/unit/engine/fakes.h"
#include "tests/unit/engine/sim_engine.h"

namespace horolin::engine {
namespace {

using clock::kDefaultIncrement;

// An engine over the simulated clock whose peers are fed samples by hand:
// every feed is a fresh best sample, received now.
struct DisciplineTest : ::testing::Test {
  // 20 s past a multiple of 30, so that no status table appears by chance.
  std::shared_ptr<base::ManualClock> truth =
      std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(1700000000 * base::Second));
  clock::SimulatedAdjuster sim = clock::NewSimulatedAdjuster(truth);
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>(truth);
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  config::Config cfg = config::Default();
  std::shared_ptr<Engine> e;
  std::vector<std::shared_ptr<ntp::Peer>> peers;
  std::size_t mark = 0;
  base::Instant stepFloor = base::Instant::FromUnixNanos(0);

  DisciplineTest() {
    truth->SetAutoAdvance(true);  // a step waits for its moment
    cfg.DriftFile.clear();
    cfg.RTCSync = false;
    sim.clock->SetTimeAdjustment(kDefaultIncrement, false);
  }

  void make(int nPeers = 1) {
    for (int i = 0; i < nPeers; ++i) {
      config::Source s;
      s.Kind = std::string(config::SourceKindServer);
      s.Address = "127.0.0." + std::to_string(61 + i);
      cfg.Sources.push_back(s);
    }
    auto made = NewSimulatedEngine(cfg, sim, truth, out, stepFloor, net);
    ASSERT_TRUE(made.ok());
    e = *made;
    base::Cancellation cancel;
    const base::Status st = e->resolveAndBuildPeers(cancel);
    ASSERT_EQ(st.ok(), nPeers > 0);
    peers = e->snapshotPeers();
    sim.system->ClearCalls();
    mark = out->Text().size();
  }
  // What was logged since make().
  std::string since() { return out->Text().substr(mark); }

  void feed(std::size_t i, base::Duration offset) {
    const auto& p = peers[i];
    p->ClearSamples();
    {
      ntp::PeerLock lock(*p);
      p->Stratum = 2;
    }
    const base::Instant now = sim.clock->Now();
    p->MarkSent(now);
    p->MarkReachable(now);
    p->AddSample(ntp::Sample{offset, base::Millisecond, base::Millisecond, now, now});
  }

  // One second later, one tick.
  void tick() {
    truth->Advance(base::Second);
    e->disciplineTick();
  }
  // A fresh sample of offset from the first peer, then a tick.
  void update(base::Duration offset) {
    feed(0, offset);
    tick();
  }

  double freq() { return e->disciplineState().freqPPM; }
  std::int64_t updates() { return e->disciplineState().updates; }
  static std::uint32_t valueFor(double ppm) {
    return static_cast<std::uint32_t>(kDefaultIncrement +
                                      static_cast<std::int64_t>(kDefaultIncrement * ppm / 1e6));
  }
  void waitForSaves() {
    for (int i = 0; i < 5000 && e->ActiveWorkers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(e->ActiveWorkers(), 0);
  }
};

TEST_F(DisciplineTest, StepDecisions) {
  struct Case {
    const char* what;
    std::int64_t limit;
    int earlier;  // small updates before the one tested
    base::Duration offset;
    bool stepped;
  };
  const Case cases[] = {
      {"exactly the threshold", 3, 0, base::Second, false},
      // Two nanoseconds, as Combine's weighting may cost an offset one.
      {"just above, update 3", 3, 2, base::Second + 2, true},
      {"just above, update 4", 3, 3, base::Second + 2, false},
      {"negative, update 1", 3, 0, -2 * base::Second, true},
      {"limit 0 never steps", 0, 0, 5 * base::Second, false},
      {"negative limit, update 6", -1, 5, 5 * base::Second, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfg = config::Default();
    cfg.DriftFile.clear();
    cfg.RTCSync = false;
    cfg.MakeStep.Limit = c.limit;
    cfg.Sources.clear();
    make();
    for (int i = 0; i < c.earlier; ++i) update(100 * base::Microsecond);
    const double before = freq();
    update(c.offset);
    EXPECT_EQ(updates(), c.earlier + 1);
    EXPECT_EQ(since().find("[WARN] stepping clock by") != std::string::npos, c.stepped) << since();
    EXPECT_EQ(since().find("[INFO] slewing clock offset=") != std::string::npos, !c.stepped)
        << since();
    if (c.stepped) {
      EXPECT_TRUE(out->Contains(base::Sprintf(
          "stepping clock by %s (update %d, limit %lld, threshold 1.000s)\n",
          formatDur(c.offset).c_str(), c.earlier + 1, static_cast<long long>(c.limit))))
          << out->Text();
      EXPECT_EQ(freq(), before);  // a step leaves the frequency alone
    }
  }
}

TEST_F(DisciplineTest, TrimOnlyOrSlew) {
  struct Case {
    base::Duration offset;
    bool slewed;
  };
  // Combine's weighting may cost an offset a nanosecond.
  const Case cases[] = {
      {499999, false}, {500000 + 1, true}, {-500000 - 1, true}, {100 * base::Microsecond, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    cfg.Sources.clear();
    make();
    update(c.offset);
    const base::Duration used = e->disciplineState().lastOffset;
    EXPECT_LE(std::abs(used - c.offset), 1);
    EXPECT_EQ(since().find(base::Sprintf("[INFO] slewing clock offset=%s jitter=",
                                         formatDur(used).c_str())) != std::string::npos,
              c.slewed)
        << since();
    if (!c.slewed) {
      EXPECT_EQ(since(), "");  // a trim writes no line
    }
    EXPECT_EQ(updates(), 1);
  }
}

TEST_F(DisciplineTest, FrequencyDeltas) {
  struct Case {
    base::Duration offset;
    double delta;
  };
  const Case cases[] = {
      {100 * base::Microsecond, 0.15625}, {base::Millisecond, 1.5625}, {3200 * base::Microsecond, 5},
      {50 * base::Millisecond, 5},        {-10 * base::Millisecond, -5}, {-499999, -0.7812484375},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    cfg.Sources.clear();
    make();
    e->adjustFrequency(c.offset);
    EXPECT_NEAR(freq(), c.delta, 1e-12);
    waitForSaves();  // update 0 counts as a multiple of 16
  }
}

TEST_F(DisciplineTest, FrequencyClampedToMaxSlewRate) {
  test::TempDir dir;
  cfg.DriftFile = base::JoinPath(dir.path(), "drift");
  ASSERT_TRUE(base::WriteFile(cfg.DriftFile, "498\n").ok());
  make();
  e->adjustFrequency(10 * base::Millisecond);
  EXPECT_EQ(freq(), 500);
  EXPECT_EQ(sim.clock->Adjustment(), valueFor(500));
  e->adjustFrequency(-10 * base::Millisecond);
  EXPECT_EQ(freq(), 495);
  waitForSaves();  // update 0 counts as a multiple of 16
}

// Only the adaptive discipline goes beyond the adjuster's ±500: with
// maxslewrate 83333 the classic loop's frequency still stops at 500 and its
// slew adds no more than 500 to it.
TEST_F(DisciplineTest, MaxSlewRateAbove500LeavesTheClassicWritesAt500) {
  test::TempDir dir;
  cfg.DriftFile = base::JoinPath(dir.path(), "drift");
  ASSERT_TRUE(base::WriteFile(cfg.DriftFile, "498\n").ok());
  cfg.MaxSlewRate = 83333;
  make();
  for (int i = 0; i < 4; ++i) update(900 * base::Millisecond);
  sim.system->ClearCalls();
  update(900 * base::Millisecond);
  std::vector<std::string> writes;
  for (const std::string& c : sim.system->Calls()) {
    if (c.rfind("SetSystemTimeAdjustment ", 0) == 0) writes.push_back(c);
  }
  // The frequency at 500, then the slew at 500 on top of it.
  EXPECT_EQ(writes, (std::vector<std::string>{"SetSystemTimeAdjustment 156328 0",
                                              "SetSystemTimeAdjustment 156406 0"}));
  waitForSaves();
}

TEST_F(DisciplineTest, EverySixteenthUpdateSavesTheDrift) {
  test::TempDir dir;
  cfg.DriftFile = base::JoinPath(dir.path(), "drift");
  make();
  for (int i = 1; i <= 15; ++i) update(100 * base::Microsecond);
  waitForSaves();
  EXPECT_FALSE(base::FileExists(cfg.DriftFile));
  update(100 * base::Microsecond);  // 16
  waitForSaves();
  auto text = base::ReadFile(cfg.DriftFile);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "2.500\n");  // 16 x 0.15625
  ASSERT_TRUE(base::RemoveFile(cfg.DriftFile).ok());
  update(100 * base::Microsecond);  // 17
  waitForSaves();
  EXPECT_FALSE(base::FileExists(cfg.DriftFile));
}

TEST_F(DisciplineTest, StepAtTheSixteenthUpdateSavesNothing) {
  test::TempDir dir;
  cfg.DriftFile = base::JoinPath(dir.path(), "drift");
  cfg.MakeStep.Limit = -1;
  make();
  for (int i = 1; i <= 15; ++i) update(100 * base::Microsecond);
  update(5 * base::Second);
  waitForSaves();
  EXPECT_TRUE(out->Contains("(update 16, limit -1"));
  EXPECT_FALSE(base::FileExists(cfg.DriftFile));
}

TEST_F(DisciplineTest, HardwareClockSyncAtMostEvery660Seconds) {
  struct Case {
    base::Duration apart;
    int requests;
  };
  for (const Case& c : {Case{661 * base::Second, 2}, Case{600 * base::Second, 1}}) {
    SCOPED_TRACE(c.apart);
    cfg.Sources.clear();
    cfg.RTCSync = true;
    make();
    update(base::Millisecond);
    truth->Advance(c.apart - base::Second);
    update(base::Millisecond);
    EXPECT_EQ(out->Count("[DEBUG] rtcsync: hardware clock sync requested\n"), c.requests)
        << out->Text();
    out = std::make_shared<CaptureWriter>();
  }
  // Never from a trim.
  cfg.Sources.clear();
  make();
  update(100 * base::Microsecond);
  EXPECT_EQ(since().find("rtcsync"), std::string::npos);
}

TEST_F(DisciplineTest, StatusTable) {
  make();
  ntp::PeerSnapshot a;
  a.Name = "ntp.example";
  a.Address = "127.0.0.61";
  a.Stratum = 2;
  a.Reach = 0x0f;
  a.Poll = 20;
  a.Offset = -1500 * base::Microsecond;
  a.Delay = 20 * base::Millisecond;
  a.Jitter = 999;
  ntp::PeerSnapshot b = a;
  b.Name = "other";  // same address, other name
  b.Poll = 3;
  b.Reach = 0;
  b.Stratum = 16;
  e->logStatus({a, b}, {a});
  const std::string text = out->Text();
  EXPECT_TRUE(out->Contains("[INFO] status: updates=0 freq=+0.000ppm sources=2 survivors=1\n"))
      << text;
  EXPECT_TRUE(out->Contains("[INFO]  * ntp.example              127.0.0.61               stratum=2  "
                            "reach=0f offset=-1.500ms     delay=20.000ms     jitter=0.999us      "
                            "poll=131072s\n"))
      << text;
  // Same address, other name: not marked.
  EXPECT_TRUE(out->Contains("[INFO]    other                    127.0.0.61               "
                            "stratum=16 reach=00 offset=-1.500ms     delay=20.000ms     "
                            "jitter=0.999us      poll=16s\n"))
      << text;
  const std::string lines = since();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);

  // Sources judged to disagree with no majority: said in the first line.
  const std::vector<ntp::Verdict> split = {ntp::Verdict::NoMajority, ntp::Verdict::NoMajority};
  e->logStatus({a, b}, {}, &split);
  EXPECT_TRUE(out->Contains("[INFO] status: updates=0 freq=+0.000ppm sources=2 survivors=0 no majority\n"))
      << out->Text();
}

// With an nts source in the configuration every line shows how its source
// is authenticated; the cookies and the last key exchange for nts sources.
TEST_F(DisciplineTest, StatusTableWithNTS) {
  config::Source nts;
  nts.Kind = std::string(config::SourceKindServer);
  nts.Address = "127.0.0.90";
  nts.NTS = true;
  cfg.Sources.push_back(nts);
  make();
  ntp::PeerSnapshot a;
  a.Name = "nts.example";
  a.Address = "127.0.0.62";
  a.Poll = 6;
  a.NTS = true;
  a.NTSCookies = 8;
  a.NTSLastKE = base::Instant::FromUnixNanos(1700000000 * base::Second + 5 * base::Millisecond);
  ntp::PeerSnapshot b = a;
  b.Address = "127.0.0.63";
  b.NTSCookies = 0;
  b.NTSLastKE = base::Instant();
  ntp::PeerSnapshot c = a;
  c.Name = "plain.example";
  c.NTS = false;
  e->logStatus({a, b, c}, {a});
  EXPECT_TRUE(out->Contains("poll=64s auth=nts cookies=8 ke=2023-11-14T22:13:20.005Z\n")) << out->Text();
  EXPECT_TRUE(out->Contains("127.0.0.63               stratum=0  reach=00 offset=0.000us      "
                            "delay=0.000us      jitter=0.000us      poll=64s auth=nts cookies=0 ke=never\n"))
      << out->Text();
  EXPECT_TRUE(out->Contains(" plain.example            127.0.0.62               stratum=0  reach=00 "
                            "offset=0.000us      delay=0.000us      jitter=0.000us      poll=64s auth=none\n"))
      << out->Text();
}

TEST_F(DisciplineTest, StatusTableOnlyAtMultiplesOfThirtySeconds) {
  cfg.MinSources = 1;
  make(0);
  // 1700000000 is 20 s past a multiple of 30.
  for (int i = 0; i < 9; ++i) tick();
  EXPECT_FALSE(out->Contains("status:"));
  tick();  // ...030
  EXPECT_EQ(out->Count("status:"), 1);
  EXPECT_TRUE(out->Contains("[INFO] status: updates=0 freq=+0.000ppm sources=0 survivors=0\n"
                            "2023-"))
      << out->Text();
  truth->Advance(400 * base::Millisecond);
  e->disciplineTick();  // after a poll, in the same second: no second table
  EXPECT_EQ(out->Count("status:"), 1);
  // Once when the shortage began, once beside the table.
  EXPECT_EQ(out->Count("[DEBUG] not enough survivors (0 < 1)\n"), 2);
  tick();
  EXPECT_EQ(out->Count("status:"), 1);
}

// The discipline worker sleeps until there is work: the next half minute's
// status table, or sooner the adjuster's next write (here the legacy
// rounding of a frequency half a unit from either value).
TEST_F(DisciplineTest, NextTickIsDueWhenThereIsWork) {
  const struct {
    const char* name;
    int trims;              // classic updates of 100 us before the tick, 0.156 ppm each
    base::Duration within;  // the next tick no later than this (0: at the half minute)
  } cases[] = {
      {"nothing in force: the half minute", 0, 0},
      {"a frequency between two legacy values", 20, 2 * base::Second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Sources.clear();
    make();
    for (int i = 0; i < c.trims; ++i) e->adjustFrequency(100 * base::Microsecond);
    tick();
    const base::Instant now = sim.clock->Now();
    const base::Duration period = 30 * base::Second;
    const base::Duration toHalfMinute = period - now.UnixNanos() % period;
    ASSERT_GT(toHalfMinute, 5 * base::Second);  // the fixture's times: no table by chance
    const base::Duration wait = e->nextTickDue() - now;
    EXPECT_GT(wait, 0);
    if (c.within == 0) {
      // On the classic loop's second: the first of the half minute.
      EXPECT_GE(wait, toHalfMinute);
      EXPECT_LT(wait, toHalfMinute + base::Second);
    } else {
      EXPECT_LE(wait, c.within);
    }
  }
}

// After a poll the classic loop ticks on the next second of its grid
// (whole seconds from the engine's start), where its tick once a second
// would have: the poll's worker waits for it, or leaves it to the
// discipline worker when that ticks by then anyway, which then keeps it in
// its plan. The adaptive discipline ticks at once.
TEST_F(DisciplineTest, TickAfterAPollFallsOnTheClassicLoopsSecond) {
  const struct {
    const char* name;
    const char* discipline;
    int trims;     // updates of 100 us before: a frequency the legacy rounding keeps the worker up for
    bool toWorker;  // the discipline worker ticks by then
  } cases[] = {
      {"classic, worker asleep until the half minute", "classic", 0, false},
      {"classic, worker up for the rounding", "classic", 20, true},
      {"adaptive", "adaptive", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Sources.clear();
    cfg.Discipline = c.discipline;
    make();
    const base::Instant origin = sim.clock->Now();
    for (int i = 0; i < c.trims; ++i) e->adjustFrequency(100 * base::Microsecond);
    tick();
    const std::int64_t before = updates();
    const base::Instant due = e->nextTickDue();
    // The reply comes 300 ms before a second of the grid.
    const base::Duration toReply = c.toWorker ? due - sim.clock->Now() - 300 * base::Millisecond
                                              : 1700 * base::Millisecond;
    ASSERT_GT(toReply, 0);
    truth->Advance(toReply);
    feed(0, 100 * base::Microsecond);
    const base::Instant now = sim.clock->Now();
    const base::Instant at = e->requestTickAfterWork(now);
    EXPECT_EQ(updates(), before);  // asking ticks nothing
    if (std::string(c.discipline) == "adaptive") {
      EXPECT_EQ(at, now);
      continue;
    }
    const base::Instant second = origin + ((now - origin) / base::Second + 1) * base::Second;
    ASSERT_EQ(second - now, 300 * base::Millisecond);
    if (c.toWorker) {
      EXPECT_TRUE(at.IsZero());
      EXPECT_EQ(e->nextTickDue(), second);
    } else {
      EXPECT_EQ(at, second);
      EXPECT_TRUE(e->nextTickDue().After(second));  // the worker still sleeps until the half minute
    }
    truth->Advance(second - now);
    e->disciplineTick();
    EXPECT_EQ(updates(), before + 1);
    // Served: the plan goes on from the rounding or the half minute.
    EXPECT_TRUE(e->nextTickDue().After(sim.clock->Now()));
  }
}

// Under the classic loop one poll's worker waits for a second of the grid
// and its tick serves every reply before it: a second reply within that
// second is left to it (no wait of its own), and once the wait is over a
// reply asks for a wait again.
TEST_F(DisciplineTest, OneWorkerWaitsForEachSecondOfTheClassicGrid) {
  cfg.Sources.clear();
  cfg.Discipline = "classic";
  make(2);
  tick();
  const base::Instant origin = sim.clock->Now();
  const base::Instant planned = e->nextTickDue();
  ASSERT_GT(planned - origin, 5 * base::Second);  // the worker sleeps past the seconds below
  truth->Advance(1200 * base::Millisecond);
  feed(0, 100 * base::Microsecond);
  const base::Instant first = e->requestTickAfterWork(sim.clock->Now());
  ASSERT_FALSE(first.IsZero());
  EXPECT_TRUE(first.After(sim.clock->Now()));
  truth->Advance(300 * base::Millisecond);
  feed(1, 120 * base::Microsecond);
  EXPECT_TRUE(e->requestTickAfterWork(sim.clock->Now()).IsZero());  // the first worker's tick takes it
  EXPECT_EQ(e->nextTickDue(), planned);  // and the discipline worker is not woken for it
  truth->Advance(first - sim.clock->Now());
  e->gridWaitOver(first);
  e->disciplineTick();
  EXPECT_EQ(updates(), 1);  // one update took both replies
  truth->Advance(400 * base::Millisecond);
  feed(0, 110 * base::Microsecond);
  const base::Instant next = e->requestTickAfterWork(sim.clock->Now());
  EXPECT_EQ(next, first + base::Second);
}

// Under the classic loop, where the socket stamps arrivals, a poll's worker
// leaves the reply in the socket until the second of the grid it is acted
// on, and ticks then: one wake for both. The sample keeps the arrival's
// time on the engine's clock, whose wall runs at the rate written to it
// against the system's time base on which the stamp's age was measured. A
// reply slower than that second is read when it comes, after that second's
// tick; one that comes without its stamp is dropped, and replies are read
// as they come until a stamp is seen again. The adaptive discipline reads
// them as they come.
TEST_F(DisciplineTest, ClassicReplyWaitsInTheSocketForItsSecond) {
  // The precise calls hold a frequency without rounding writes, which
  // would wake the discipline worker on the seconds below.
  sim = clock::NewSimulatedAdjuster(truth, kDefaultIncrement, clock::SimulatedAPI::Precise);
  sim.clock->SetTimeAdjustment(kDefaultIncrement, false);
  cfg.Sources.clear();
  make();
  ASSERT_TRUE(sim.adjuster->SetFrequencyPPM(200).ok());  // the wall runs 200 ppm fast
  tick();
  ASSERT_NEAR(sim.clock->RatePPM(), 200, 0.01);
  base::Duration elapse = 20 * base::Millisecond;
  bool lose = false;
  std::vector<std::vector<std::uint8_t>> junk;  // comes before the reply
  // The server's clock is 100 us ahead of the engine's wall.
  const base::Duration ahead = 100 * base::Microsecond;
  net->SetHandler([&](const std::vector<std::uint8_t>& wire, const UDPEndpoint&) {
    const double rate = sim.clock->RatePPM() / 1e6;
    const base::Instant mid = base::Instant::FromUnixNanos(
        sim.clock->Now().UnixNanos() + static_cast<base::Duration>(static_cast<double>(elapse / 2) * (1 + rate)));
    auto req = ntp::Decode(wire);
    ntp::Packet p;
    p.LiVnMode = 0x24;
    p.Stratum = 1;
    p.OriginTime = req->TransmitTime;
    p.ReceiveTime = ntp::TimeToTimestamp(mid + ahead);
    p.TransmitTime = p.ReceiveTime;
    const auto b = ntp::Encode(p);
    FakeReply r;
    r.bytes.assign(b.begin(), b.end());
    r.elapse = elapse;
    r.rxStamp = true;
    r.rxStampLost = lose;
    r.stampOn = sim.clock;
    r.before = junk;
    return r;
  });
  base::Cancellation cancel;
  base::Instant sent;
  // Polls 100 ms past a second of the grid; the one sample it leaves.
  auto poll = [&](Engine::PollDone& done) {
    const base::Instant now = sim.clock->Now();
    truth->Advance(e->tickGridAt(now + 1) - now + 100 * base::Millisecond);
    sent = sim.clock->Now();
    peers[0]->ClearSamples();
    e->pollOnce(cancel, peers[0], &done);
    return peers[0]->Snapshot();
  };

  // A poll whose reply is held, with the samples it leaves and its line.
  auto heldPollSays = [&](std::int64_t samples, const std::string& line) {
    Engine::PollDone done;
    const ntp::PeerSnapshot got = poll(done);
    EXPECT_FALSE(done.heldFor.IsZero());
    EXPECT_EQ(got.Samples, samples);
    EXPECT_TRUE(out->Contains("[DEBUG] [127.0.0.61] " + line + "\n")) << since();
    e->tickAfterWork(cancel, peers[0].get(), done);
  };

  // No stamp seen yet: read as it comes.
  Engine::PollDone first;
  ntp::PeerSnapshot s = poll(first);
  EXPECT_TRUE(first.heldFor.IsZero());
  EXPECT_NEAR(static_cast<double>(s.Offset), static_cast<double>(ahead), 1000);

  Engine::PollDone held;
  s = poll(held);
  const base::Instant second = e->tickGridAt(sent);
  EXPECT_EQ(held.heldFor - second, 0);
  EXPECT_EQ(sim.clock->Now() - second, 0);
  EXPECT_EQ(s.BestReceived - sent, elapse);
  EXPECT_EQ(held.ended - s.BestReceived, 0);
  // 0.88 s of age at 200 ppm would be 176 us on the wall, 88 us of offset.
  EXPECT_NEAR(static_cast<double>(s.Offset), static_cast<double>(ahead), 1000);
  const std::int64_t before = updates();
  e->tickAfterWork(cancel, peers[0].get(), held);
  EXPECT_EQ(updates(), before + 1);
  EXPECT_EQ(sim.clock->Now() - second, 0);  // no wait of its own
  EXPECT_EQ(e->lastTickBegan() - second, 0);

  // Slower than the second: that second's tick first, then the reply.
  elapse = 950 * base::Millisecond;
  Engine::PollDone slow;
  s = poll(slow);
  EXPECT_TRUE(slow.heldFor.IsZero());
  EXPECT_EQ(e->lastTickBegan() - e->tickGridAt(sent), 0);
  EXPECT_EQ(s.BestReceived - sent, elapse);
  EXPECT_NEAR(static_cast<double>(s.Offset), static_cast<double>(ahead), 1000);
  e->tickAfterWork(cancel, peers[0].get(), slow);

  // Without its stamp: dropped, and the next reply is read as it comes.
  elapse = 20 * base::Millisecond;
  lose = true;
  heldPollSays(0, "dropped: a reply held back came without its arrival stamp");
  lose = false;
  Engine::PollDone again;
  s = poll(again);
  EXPECT_TRUE(again.heldFor.IsZero());
  EXPECT_EQ(s.Samples, 1);

  // Junk in the socket while the reply waited (a flood could have filled
  // it): this source's replies are read as they come from then on. (The
  // discipline worker's tick at the half minute plans past the polls.)
  tick();
  junk = {{0x01, 0x02, 0x03}};
  heldPollSays(1, "junk came while a reply was held back: replies are read as they come");
  junk.clear();
  for (int i = 0; i < 2; ++i) {
    Engine::PollDone after;
    s = poll(after);
    EXPECT_TRUE(after.heldFor.IsZero());
    EXPECT_EQ(s.Samples, 1);
    EXPECT_EQ(sim.clock->Now() - sent, elapse);
    e->tickAfterWork(cancel, peers[0].get(), after);
  }
}

TEST_F(DisciplineTest, AdaptiveRepliesAreReadAsTheyCome) {
  cfg.Sources.clear();
  cfg.Discipline = "adaptive";
  make();
  net->SetHandler([&](const std::vector<std::uint8_t>& wire, const UDPEndpoint&) {
    FakeReply r = EchoReply(wire);
    r.elapse = 20 * base::Millisecond;
    r.rxStamp = true;
    return r;
  });
  base::Cancellation cancel;
  for (int i = 0; i < 3; ++i) {
    Engine::PollDone done;
    const base::Instant sent = sim.clock->Now();
    e->pollOnce(cancel, peers[0], &done);
    EXPECT_TRUE(done.heldFor.IsZero());
    EXPECT_EQ(sim.clock->Now() - sent, 20 * base::Millisecond);
  }
}

// A poll's tick that plans a tick before the discipline worker wakes (here
// the legacy rounding's next write, within 2 s, while the worker sleeps
// until the half minute) leaves that worker asleep when the polling worker
// can run the tick on time, being asleep until its next poll anyway; else
// it wakes the discipline worker to look at the plan.
TEST_F(DisciplineTest, APollsWorkerRunsTheTickItPlansBeforeTheDisciplineWorkerWakes) {
  const struct {
    const char* name;
    bool byPeer;              // the tick runs on the peer's worker (else: the pool refresh's)
    base::Duration nextPoll;  // the peer's, from the tick
    bool workerPlannedIt;     // the discipline worker sleeps until the write already
    bool taken;
    bool workerWoken;
  } cases[] = {
      {"the peer sleeps past the tick", true, 64 * base::Second, false, true, false},
      {"the peer polls before the tick", true, base::Second / 10, false, false, true},
      {"no peer's worker", false, 64 * base::Second, false, false, true},
      {"the discipline worker wakes for it", true, 64 * base::Second, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock of its own, 20 s past a half minute, for each case.
    truth->Advance(50 * base::Second - truth->Now().UnixNanos() % (30 * base::Second));
    sim = clock::NewSimulatedAdjuster(truth);
    sim.clock->SetTimeAdjustment(kDefaultIncrement, false);
    cfg.Sources.clear();
    make();
    auto trim = [&] {
      for (int i = 0; i < 20; ++i) e->adjustFrequency(100 * base::Microsecond);  // between two values
    };
    if (c.workerPlannedIt) trim();
    tick();
    const Engine::WorkerSleep sleep = e->workerSleeps();
    if (!c.workerPlannedIt) {
      ASSERT_GT(sleep.until - sim.clock->Now(), 5 * base::Second);  // the half minute
      trim();
    }
    ntp::Peer& peer = *peers[0];
    {
      ntp::PeerLock lock(peer);
      peer.NextPoll = sim.clock->Now() + c.nextPoll;
    }
    e->disciplineTick(c.byPeer ? &peer : nullptr);
    const base::Instant due = e->nextTickDue();
    ASSERT_LE(due - sim.clock->Now(), 2 * base::Second);
    EXPECT_EQ(e->takenTick(peer), c.taken ? due : base::Instant());
    EXPECT_EQ(sleep.wake.Cancelled(), c.workerWoken);
    // A worker that ends with a tick taken hands it back.
    e->dropTakenTick(peer);
    EXPECT_TRUE(e->takenTick(peer).IsZero());
    EXPECT_EQ(sleep.wake.Cancelled(), c.taken || c.workerWoken);
    e->workerAwake();
  }
}

// The adaptive discipline ticks right after a reply, unless another source
// polls within the second: the tick after that poll then takes both
// replies in one update, as the round's one tick a second did.
TEST_F(DisciplineTest, AdaptiveTickWaitsForTheRestOfTheRound) {
  const struct {
    const char* name;
    base::Duration nextPoll;  // of the second source, after the first reply
    bool waits;
  } cases[] = {
      {"the other source polls 400 ms later", 400 * base::Millisecond, true},
      {"the other source polls 1.5 s later", 1500 * base::Millisecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Sources.clear();
    cfg.Discipline = "adaptive";
    make(2);
    tick();
    const base::Instant planned = e->nextTickDue();
    feed(0, 100 * base::Microsecond);
    {
      ntp::PeerLock lock(*peers[1]);
      peers[1]->NextPoll = sim.clock->Now() + c.nextPoll;
    }
    const base::Instant now = sim.clock->Now();
    const base::Instant at = e->requestTickAfterWork(now);
    if (!c.waits) {
      EXPECT_EQ(at, now);
      continue;
    }
    EXPECT_TRUE(at.IsZero());
    EXPECT_EQ(e->nextTickDue(), planned);  // no wake for it
    truth->Advance(c.nextPoll + 10 * base::Millisecond);
    feed(1, 120 * base::Microsecond);
    EXPECT_EQ(e->requestTickAfterWork(sim.clock->Now()), sim.clock->Now());
    e->disciplineTick();
    EXPECT_EQ(updates(), 1);  // one update took both
    EXPECT_TRUE(e->nextTickDue().After(sim.clock->Now()));
  }
}

// Ticks only when due carry a slew to its end as ticks every second do.
TEST_F(DisciplineTest, SleepingWorkerEndsTheSlewOnTime) {
  make();
  const base::Duration before = sim.clock->Offset();
  update(10 * base::Millisecond);  // 500 ppm: 20 s, on +5 ppm
  const base::Instant start = sim.clock->Now();
  while (sim.clock->Now() - start < 40 * base::Second) {
    truth->Advance(std::max<base::Duration>(e->nextTickDue() - sim.clock->Now(), 1));
    e->disciplineTick();
  }
  const std::uint32_t v = sim.clock->Adjustment();
  EXPECT_TRUE(v == 156250u || v == 156251u) << v;
  const double elapsed = static_cast<double>(sim.clock->Now() - start) + 1e9;  // and update()'s second
  const double moved = static_cast<double>(sim.clock->Offset() - before);
  EXPECT_NEAR(moved, -10e6 - 5e-6 * elapsed, 10e3);
}

// Mend: a measurement acts on the clock once.
TEST_F(DisciplineTest, TickWithoutNewSampleDoesNothing) {
  make(2);
  feed(0, 100 * base::Microsecond);
  feed(1, 120 * base::Microsecond);
  tick();
  EXPECT_EQ(updates(), 1);
  sim.system->ClearCalls();
  const std::string before = out->Text();
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(updates(), 1);
  EXPECT_EQ(out->Text(), before);
  EXPECT_TRUE(sim.system->Calls().empty());
  // A newer best sample from either survivor acts again, once.
  feed(1, 110 * base::Microsecond);
  tick();
  tick();
  EXPECT_EQ(updates(), 2);
}

using test::utc;

// Nor more than half an NTP era (2^31 s) after it: the all-ones timestamps
// of a broken server read as 2104 and would otherwise be stepped to.
TEST_F(DisciplineTest, StepNeverBeforeTheReleaseDateNorDecadesAfterIt) {
  struct Case {
    const char* what;
    base::Instant local;  // the clock before the update's tick
    base::Instant want;   // where the step would take it
    bool stepped;
    bool late = false;  // refused as too late
  };
  const base::Instant ceiling = utc(2026, 12, 21) + (std::int64_t{1} << 31) * base::Second;
  const base::Instant y2027 = utc(2027, 1, 1);
  const Case cases[] = {
      // Half a second in, as Combine's weighting may cost an offset a nanosecond.
      {"two years back", y2027, utc(2025, 1, 1, 0, 0, 1) + 500 * base::Millisecond, false},
      {"back to 1903", y2027, utc(1903, 6, 1), false},
      {"back to the release day", y2027, utc(2026, 12, 21), true},
      {"back to the second before it", y2027, utc(2026, 12, 20, 23, 59, 59), false},
      {"a stale clock forward, still before it", utc(2023, 11, 14), utc(2024, 1, 1), false},
      {"a stale clock forward past it", utc(2023, 11, 14), utc(2027, 3, 1), true},
      {"forward to 2104", y2027, utc(2104, 2, 7), false, true},
      {"forward to the second after the ceiling", y2027, ceiling + base::Second, false, true},
      {"forward to the ceiling", y2027, ceiling, true},
      {"a stale clock forward to 2090", utc(2023, 11, 14), utc(2090, 1, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stepFloor = base::Instant();  // the build's own: its release date
    cfg.Sources.clear();
    sim.clock->SetWall(c.local);
    make();
    const base::Duration offset = c.want - (c.local + base::Second);
    update(offset);
    const base::Instant now = sim.clock->Now().WallOnly();
    EXPECT_EQ(since().find("[WARN] stepping clock by") != std::string::npos, c.stepped) << since();
    if (c.stepped) {
      EXPECT_NEAR(static_cast<double>(now - c.want), 0, 1e6);
    } else {
      EXPECT_TRUE(out->Contains(base::Sprintf(
          c.late ? "[WARN] not stepping clock by %s: it would read %s, more than 68 years after this "
                   "build's release date 2026-12-21T00:00:00Z\n"
                 : "[WARN] not stepping clock by %s: it would read %s, before this build's release date "
                   "2026-12-21T00:00:00Z\n",
          formatDur(offset).c_str(), base::FormatRFC3339(base::ToUTC(c.want)).c_str())))
          << since();
      EXPECT_NEAR(static_cast<double>(now - (c.local + base::Second)), 0, 1e6);
      EXPECT_EQ(since().find("slewing"), std::string::npos);
    }
  }
}

// Mend: a step empties every window; a failed step leaves them.
// A reply on its way while the clock is stepped carries part of the step.
// It is dropped; kept, it would land in the emptied window and be stepped
// on once more (by about half the step).
TEST_F(DisciplineTest, ReplyInFlightDuringAStepIsDropped) {
  make(2);
  // Peer 0's server runs 5 s ahead of true time; its reply is held back.
  net->SetHandler([this](const std::vector<std::uint8_t>& wire, const UDPEndpoint&) {
    auto req = ntp::Decode(wire);
    ntp::Packet p;
    p.LiVnMode = 0x24;  // server
    p.Stratum = 1;
    p.OriginTime = req->TransmitTime;
    p.ReceiveTime = ntp::TimeToTimestamp(truth->Now() + 5 * base::Second);
    p.TransmitTime = p.ReceiveTime;
    const auto b = ntp::Encode(p);
    FakeReply r;
    r.bytes.assign(b.begin(), b.end());
    r.block = true;
    return r;
  });
  std::thread exchange([&] {
    base::Cancellation cancel;
    e->pollOnce(cancel, peers[0]);
  });
  while (net->Blocked() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Meanwhile peer 1 says the same, and the clock is stepped by 5 s.
  update(5 * base::Second);
  ASSERT_TRUE(out->Contains("[WARN] stepping clock by 5.000s (update 1,")) << since();
  net->Release();
  exchange.join();
  EXPECT_TRUE(out->Contains(
      "[DEBUG] [127.0.0.61] dropped: the exchange began before the clock was stepped\n"))
      << since();
  EXPECT_EQ(peers[0]->Snapshot().Samples, 0);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(e->disciplineState().updates, 1);
  EXPECT_EQ(since().find("stepping clock by", since().find("(update 1,") + 1), std::string::npos)
      << since();
  // An exchange that begins after the step gives its sample as ever.
  net->SetHandler([](const std::vector<std::uint8_t>& wire, const UDPEndpoint&) { return EchoReply(wire); });
  base::Cancellation cancel;
  e->pollOnce(cancel, peers[0]);
  EXPECT_EQ(peers[0]->Snapshot().Samples, 1);
}

// A slew in force when the engine stops is ended on the way out: the clock
// is left at the frequency correction, not up to 500 ppm fast after the
// service has gone, and no tick after the stop touches it.
TEST_F(DisciplineTest, StoppingEndsTheSlewInForce) {
  make();
  update(10 * base::Millisecond);  // 505 ppm for about 20 s
  ASSERT_EQ(sim.clock->Adjustment(), 156328u);
  base::Cancellation cancel;
  cancel.Cancel();
  ASSERT_TRUE(e->Run(cancel).ok());
  EXPECT_EQ(sim.clock->Adjustment(), valueFor(5));
  update(10 * base::Millisecond);
  EXPECT_EQ(sim.clock->Adjustment(), valueFor(5));
  EXPECT_EQ(updates(), 1);
  waitForSaves();
}

// At long polls the 16th update can be hours away: a changed frequency is
// saved too once an hour has passed since the last save; an unchanged one
// is not written again.
TEST_F(DisciplineTest, ChangedFrequencyIsSavedHourly) {
  test::TempDir dir;
  cfg.DriftFile = base::JoinPath(dir.path(), "drift");
  make();
  auto read = [&] {
    auto t = base::ReadFile(cfg.DriftFile);
    return t.ok() ? *t : std::string("<none>");
  };
  update(100 * base::Microsecond);  // update 1, the hour counted from the start
  truth->Advance(base::Hour - 3 * base::Second);
  tick();
  waitForSaves();
  EXPECT_EQ(read(), "<none>");
  tick();
  waitForSaves();
  EXPECT_EQ(read(), formatDrift(freq()));

  ASSERT_TRUE(base::WriteFile(cfg.DriftFile, "x").ok());
  truth->Advance(30 * base::Minute);
  update(100 * base::Microsecond);  // changed, but within the hour
  truth->Advance(29 * base::Minute);
  tick();
  waitForSaves();
  EXPECT_EQ(read(), "x");
  truth->Advance(base::Minute);
  tick();
  waitForSaves();
  EXPECT_EQ(read(), formatDrift(freq()));

  ASSERT_TRUE(base::WriteFile(cfg.DriftFile, "y").ok());
  truth->Advance(2 * base::Hour);
  tick();
  waitForSaves();
  EXPECT_EQ(read(), "y");  // unchanged since
}

TEST_F(DisciplineTest, StepClearsSamplesOnlyWhenItSucceeds) {
  make(2);
  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTime, base::Error("access denied"));
  feed(0, 5 * base::Second);
  feed(1, 5 * base::Second);
  tick();
  EXPECT_TRUE(out->Contains("[ERROR] step clock failed: SetSystemTime failed: access denied\n"))
      << out->Text();
  EXPECT_EQ(peers[0]->Snapshot().Samples, 1);
  EXPECT_EQ(peers[1]->Snapshot().Samples, 1);

  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTime, std::nullopt);
  feed(0, 5 * base::Second);
  tick();
  EXPECT_EQ(updates(), 2);
  for (const auto& p : peers) {
    const ntp::PeerSnapshot s = p->Snapshot();
    EXPECT_EQ(s.Samples, 0);
    EXPECT_NE(s.Reach, 0);  // reach stays
  }
  // The clock was right, so it is now 5 s ahead, but for the dropped sub-ms.
  EXPECT_NEAR(static_cast<double>(sim.clock->Offset()), -5e9, 1e6);
  // With no samples there is nothing to act on.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(updates(), 2);
}

// The frequency first, then the slew, which rides on it: the slew's rate
// is added to the frequency correction, and the adjuster keeps it in force
// until the offset is removed, whatever one write could hold.
TEST_F(DisciplineTest, SlewRidesOnTheFrequencyUntilItsOffsetIsRemoved) {
  make();
  const base::Duration before = sim.clock->Offset();
  update(10 * base::Millisecond);  // 500 ppm: 20 s, on +5 ppm
  const auto calls = sim.system->Calls();
  std::vector<std::string> sets;
  for (const auto& c : calls) {
    if (c.rfind("SetSystemTimeAdjustment", 0) == 0) sets.push_back(c);
  }
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], base::Sprintf("SetSystemTimeAdjustment %u 0", valueFor(5)));
  EXPECT_EQ(sets[1], "SetSystemTimeAdjustment 156328 0");  // 505 ppm, truncated
  for (int i = 1; i < 19; ++i) {
    tick();
    ASSERT_EQ(sim.clock->Adjustment(), 156328u) << "tick " << i;
  }
  for (int i = 19; i < 40; ++i) tick();
  // Past the slew: the frequency correction, 0.78 of a unit, on average.
  const std::uint32_t v = sim.clock->Adjustment();
  EXPECT_TRUE(v == 156250u || v == 156251u) << v;
  // The offset removed to the microsecond, and 5 ppm over the 40 s besides.
  const double moved = static_cast<double>(sim.clock->Offset() - before);
  EXPECT_NEAR(moved, -10e6 - 5 * 40e3, 10e3);
}

TEST_F(DisciplineTest, SlewUnderTwoMillisecondsLeavesTheFrequency) {
  make();
  update(1500 * base::Microsecond);
  EXPECT_FALSE(sim.clock->Disabled());
  EXPECT_EQ(sim.clock->Adjustment(), valueFor(freq()));
}

TEST_F(DisciplineTest, LaterUpdateEndsSlewInForce) {
  make();
  update(10 * base::Millisecond);
  tick();
  update(100 * base::Microsecond);  // a trim
  EXPECT_EQ(sim.clock->Adjustment(), valueFor(freq()));
  for (int i = 0; i < 30; ++i) {
    tick();
    ASSERT_LE(sim.clock->Adjustment(), valueFor(freq()) + 1) << "tick " << i;
  }

  // A step gives the frequency back before it steps.
  cfg.Sources.clear();
  make();
  update(10 * base::Millisecond);
  sim.system->ClearCalls();
  update(3 * base::Second);
  std::vector<std::string> writes;
  for (const auto& c : sim.system->Calls()) {
    if (c.rfind("SetSystem", 0) == 0) writes.push_back(c.substr(0, c.find(' ')));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"SetSystemTimeAdjustment", "SetSystemTime"}));
  EXPECT_EQ(sim.clock->Adjustment(), valueFor(5));
}

TEST_F(DisciplineTest, FailuresAreLoggedAndTheLoopGoesOn) {
  make();
  sim.system->Fail(clock::SimulatedSystem::Call::SetSystemTimeAdjustment, base::Error("denied"));
  update(10 * base::Millisecond);
  EXPECT_TRUE(out->Contains("[DEBUG] set frequency ppm: denied\n")) << out->Text();
  EXPECT_TRUE(out->Contains("[WARN] slew failed: SetSystemTimeAdjustment: denied\n")) << out->Text();
  EXPECT_EQ(freq(), 5);  // kept though not applied
  EXPECT_EQ(sim.clock->Adjustment(), kDefaultIncrement);
}

TEST_F(DisciplineTest, TooFewSurvivors) {
  cfg.MinSources = 2;
  make(2);
  feed(0, 100 * base::Microsecond);
  tick();
  EXPECT_TRUE(out->Contains("[DEBUG] not enough survivors (1 < 2)\n"));
  EXPECT_EQ(updates(), 0);
}

// A machine without network: the shortage is told when it begins and then
// only beside each status table, not every second; it is told again at once
// when it comes back after the sources have recovered.
TEST_F(DisciplineTest, TooFewSurvivorsIsNotRepeatedEverySecond) {
  cfg.MinSources = 2;
  make(2);
  const std::string line = "[DEBUG] not enough survivors (0 < 2)\n";
  auto lineCount = [&] { return out->Count(line); };
  tick();  // ...021: the shortage begins
  EXPECT_EQ(lineCount(), 1);
  for (int i = 0; i < 8; ++i) tick();  // to ...029
  EXPECT_EQ(lineCount(), 1);
  tick();  // ...030: with the table, right after it
  EXPECT_EQ(lineCount(), 2);
  const std::string text = out->Text();
  const std::size_t table = text.rfind("[INFO] status:");
  ASSERT_NE(table, std::string::npos);
  EXPECT_NE(text.find(line, table), std::string::npos);
  for (int i = 0; i < 29; ++i) tick();  // to ...059
  EXPECT_EQ(lineCount(), 2);
  tick();  // ...060
  EXPECT_EQ(lineCount(), 3);
  EXPECT_EQ(out->Count("status:"), 2);

  // Enough survivors for a while, then the shortage begins again.
  feed(0, 100 * base::Microsecond);
  feed(1, 120 * base::Microsecond);
  tick();
  tick();
  EXPECT_EQ(updates(), 1);
  EXPECT_EQ(lineCount(), 3);
  for (const auto& p : peers) p->ClearSamples();
  tick();
  EXPECT_EQ(lineCount(), 4);
  tick();
  EXPECT_EQ(lineCount(), 4);
}

}  // namespace
}  // namespace horolin::engine
