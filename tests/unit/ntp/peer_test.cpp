/*
 * Checks a Peer's state step by step on a manual clock: when it is next due, its reach bits, its
 * window of samples and the offset, delay, jitter and dispersion that come from them. A poll runs
 * as MarkSent and, if answered, MarkReachable and AddSample; Snapshot then gives the figures, with
 * the dispersion aged to the clock's present. Tests that touch a peer's fields directly hold a
 * PeerLock and release it before calling that peer's next method, except for scheduleLocked, which
 * is called with the lock held.
 */
#include "internal/ntp/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/clock.h"

namespace horolin::ntp {
namespace {

using base::Duration;
using base::Instant;
using base::Millisecond;
using base::Second;

// A peer on a manual clock whose spread is whatever the test sets.
struct Fixture {
  // Shared with the peer, so advancing it here also ages the peer's samples.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // Read anew whenever the peer asks for a spread, so a test can change it after the peer is made.
  // With 0 an interval is a plain power of two in seconds.
  std::shared_ptr<std::int64_t> spread = std::make_shared<std::int64_t>(0);

  std::shared_ptr<Peer> make(std::int64_t minPoll = 6, std::int64_t maxPoll = 10,
                             bool iburst = false) {
    PeerOptions o;
    o.clock = clock;
    // Captures the pointer by value, so the number stays alive as long as the peer's options do,
    // even without the fixture.
    o.spread = [s = spread] { return *s; };
    // The two flags after iburst are the ones a snapshot shows as Prefer and NoSelect; both stay
    // off here.
    return NewPeer("ntp.example", "127.0.0.1", "server", minPoll, maxPoll, iburst, false, false, o);
  }
};

// Puts recv into both time fields of the Sample, as no test here needs them to differ.
Sample sample(Duration offset, Duration delay, Duration disp, Instant recv) {
  return Sample{offset, delay, disp, recv, recv};
}

TEST(PeerTest, NewPeerDefaults) {
  Fixture f;
  auto p = f.make(6, 10);
  const Instant now = f.clock->Now();
  PeerLock g(*p);
  EXPECT_EQ(p->Name, "ntp.example");
  EXPECT_EQ(p->Address, "127.0.0.1");
  EXPECT_EQ(p->Kind, "server");
  EXPECT_EQ(p->Poll, 6);
  EXPECT_EQ(p->MinPoll, 6);
  EXPECT_EQ(p->MaxPoll, 10);
  EXPECT_EQ(p->BurstLeft, 0);
  // A new peer is due at once and does not wait out a first interval.
  EXPECT_EQ(p->NextPoll, now);
  EXPECT_EQ(p->Reach, 0);
  EXPECT_TRUE(p->Samples.empty());
  EXPECT_TRUE(p->LastPoll.IsZero());
  EXPECT_TRUE(p->LastRecv.IsZero());
  EXPECT_FALSE(p->Addr.has_value());

  // A minpoll of 2 is kept as the bound, yet polling starts at exponent 4, that is 16 s. iburst
  // loads 6 burst steps.
  auto low = f.make(2, 10, true);
  PeerLock g2(*low);
  EXPECT_EQ(low->Poll, 4);
  EXPECT_EQ(low->MinPoll, 2);
  EXPECT_EQ(low->BurstLeft, 6);
}

// The first poll interval is 16 s unless maxpoll asks for less: then 8 s,
// which is as fast as a poll may ever begin.
TEST(PeerTest, FirstPollExponentHeldByMaxPoll) {
  struct Case {
    std::int64_t minPoll, maxPoll, want;
  };
  // For {2, 3} maxpoll holds the usual 4 down to 3; for {2, 2} the floor of 3 wins even over
  // maxpoll; for {6, 10} minpoll is above 4 and is taken as it is.
  const Case cases[] = {{3, 3, 3}, {2, 3, 3}, {3, 4, 4}, {3, 10, 4}, {2, 2, 3}, {6, 10, 6}, {5, 5, 5}};
  for (const Case& c : cases) {
    Fixture f;
    auto p = f.make(c.minPoll, c.maxPoll);
    const Instant now = f.clock->Now();
    p->MarkSent(now);
    PeerLock g(*p);
    EXPECT_EQ(p->Poll, c.want) << c.minPoll << " " << c.maxPoll;
    const base::Duration interval = p->NextPoll - now;
    EXPECT_GE(interval, (std::int64_t{1} << c.want) * base::Second) << c.minPoll << " " << c.maxPoll;
    // Leaves a full second above the power of two, the room that a spread of 0 to 999 ms can use.
    EXPECT_LT(interval, ((std::int64_t{1} << c.want) + 1) * base::Second) << c.minPoll << " " << c.maxPoll;
  }
}

TEST(PeerTest, DueAtExactlyNextPoll) {
  Fixture f;
  auto p = f.make();
  const Instant created = f.clock->Now();
  EXPECT_TRUE(p->Due(created));
  p->MarkSent(created);
  // Exponent 6 gives 64 s, and the fixture's spread of 0 adds nothing, so the boundary is known to
  // the nanosecond.
  const Instant next = created + 64 * Second;
  EXPECT_FALSE(p->Due(next + (-1)));
  EXPECT_TRUE(p->Due(next));
  EXPECT_TRUE(p->Due(next + 1));
}

TEST(PeerTest, ReachRegister) {
  Fixture f;
  auto p = f.make();
  // MarkSent shifts the register left and MarkReachable sets the low bit: 0x01 becomes 0x02 and
  // then 0x03. After eight answers it is full, and the ninth stays at 0xFF because the top bit
  // falls off.
  const std::uint8_t answered[] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0xFF};
  for (std::uint8_t want : answered) {
    const Instant now = f.clock->Now();
    p->MarkSent(now);
    p->MarkReachable(now);
    EXPECT_EQ(p->Snapshot().Reach, want);
  }
  // Without an answer only the shift happens, so zeros come in from the right. It takes eight
  // misses in a row to empty the register and make the peer unreachable.
  const std::uint8_t missed[] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
  for (std::uint8_t want : missed) {
    p->MarkSent(f.clock->Now());
    PeerSnapshot s = p->Snapshot();
    EXPECT_EQ(s.Reach, want);
    EXPECT_EQ(s.Reachable, want != 0);
  }
}

TEST(PeerTest, MarkSentAndReachableRecordTimes) {
  Fixture f;
  auto p = f.make();
  const Instant t1 = f.clock->Now();
  p->MarkSent(t1);
  // The clock itself stays at t1, so LastRecv shows that the instant passed in is stored and not a
  // fresh reading.
  const Instant t2 = t1 + 30 * Millisecond;
  p->MarkReachable(t2);
  PeerLock g(*p);
  EXPECT_EQ(p->LastPoll, t1);
  EXPECT_EQ(p->LastRecv, t2);
}

TEST(PeerTest, WindowKeepsEightMostRecent) {
  Fixture f;
  auto p = f.make();
  // The offset numbers the samples: after nine of them 1 ms has been pushed out and 2 to 9 ms
  // remain, oldest in front.
  for (int i = 1; i <= 9; ++i) {
    p->AddSample(sample(i * Millisecond, 10 * Millisecond, 0, f.clock->Now()));
    f.clock->Advance(Second);
    EXPECT_EQ(p->Snapshot().Samples, i < 8 ? i : 8);
  }
  PeerLock g(*p);
  ASSERT_EQ(p->Samples.size(), 8u);
  EXPECT_EQ(p->Samples.front().Offset, 2 * Millisecond);
  EXPECT_EQ(p->Samples.back().Offset, 9 * Millisecond);
}

TEST(PeerTest, AmongSamplesOfOneAgeBestIsSmallestDelayEarliestOnTies) {
  Fixture f;
  auto p = f.make();
  const Instant t0 = f.clock->Now();
  // With equal age and no dispersion half the delay decides: 15, 10, 10 and 12.5 ms. The two at 10
  // ms tie, and the one added first is kept.
  p->AddSample(sample(5 * Millisecond, 30 * Millisecond, 0, t0));
  p->AddSample(sample(7 * Millisecond, 20 * Millisecond, 0, t0));  // best, first of two
  p->AddSample(sample(9 * Millisecond, 20 * Millisecond, 0, t0));
  p->AddSample(sample(1 * Millisecond, 25 * Millisecond, 0, t0));
  f.clock->Advance(Second);
  PeerSnapshot s = p->Snapshot();
  EXPECT_EQ(s.Offset, 7 * Millisecond);
  EXPECT_EQ(s.Delay, 20 * Millisecond);
  // The instant the best sample was received, not that of the snapshot a second later.
  EXPECT_EQ(s.BestReceived, t0);
}

// The best sample has the smallest distance: half its delay plus its
// dispersion grown by 15 us per second of age. An old low-delay sample
// gives way to a fresh one once its age outweighs the delay it saves.
TEST(PeerTest, OldLowDelaySampleAgainstAFreshOne) {
  // Sums for the rows without one: "young low delay wins" is 5 + 1 + 1.5 = 7.5 ms against 11 ms,
  // "equal distance" is 5 + 4 against 8 + 1, both 9 ms, and "dispersion counts" is 5 + 20 = 25 ms
  // against 10 + 1 = 11 ms.
  const struct {
    const char* name;
    Duration oldDelay, oldDisp, age, freshDelay, freshDisp;
    bool freshWins;
  } cases[] = {
      // 5 ms + 1 ms + 15 us/s: fresh 10 ms + 1 ms
      {"young low delay wins", 10 * Millisecond, Millisecond, 100 * Second, 20 * Millisecond,
       Millisecond, false},
      {"just young enough", 10 * Millisecond, Millisecond, 333 * Second, 20 * Millisecond,
       Millisecond, false},  // 5 + 1 + 4.995 ms < 11 ms
      {"just too old", 10 * Millisecond, Millisecond, 334 * Second, 20 * Millisecond, Millisecond,
       true},  // 5 + 1 + 5.01 ms > 11 ms
      {"equal distance: the earlier", 10 * Millisecond, 4 * Millisecond, 0, 16 * Millisecond,
       Millisecond, false},
      {"hours old loses to a slow fresh one", 5 * Millisecond, Millisecond, 3 * base::Hour,
       100 * Millisecond, 50 * Millisecond, true},  // 164.5 ms > 100 ms
      {"dispersion counts", 10 * Millisecond, 20 * Millisecond, 0, 20 * Millisecond, Millisecond,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = f.make();
    // The offsets of 1 ms and 2 ms play no part in the choice; they only mark which sample won.
    p->AddSample(sample(Millisecond, c.oldDelay, c.oldDisp, f.clock->Now()));
    f.clock->Advance(c.age);
    p->AddSample(sample(2 * Millisecond, c.freshDelay, c.freshDisp, f.clock->Now()));
    const PeerSnapshot s = p->Snapshot();
    EXPECT_EQ(s.Offset, c.freshWins ? 2 * Millisecond : Millisecond);
    EXPECT_EQ(s.Delay, c.freshWins ? c.freshDelay : c.oldDelay);
  }
}

// Between samples a snapshot's dispersion (and so its root distance) goes
// on growing with the best sample's age.
TEST(PeerTest, SnapshotDispersionGrowsWithAge) {
  Fixture f;
  auto p = f.make();
  p->AddSample(sample(0, 10 * Millisecond, 2 * Millisecond, f.clock->Now()));
  EXPECT_EQ(p->Snapshot().Dispersion, 2 * Millisecond);
  f.clock->Advance(1000 * Second);
  const PeerSnapshot s = p->Snapshot();
  // 2 ms at the start plus 1000 s x 15 us = 15 ms of growth.
  EXPECT_EQ(s.Dispersion, 17 * Millisecond);
  // Half the delay plus the aged dispersion; the root fields and the jitter add nothing here.
  EXPECT_EQ(s.RootDistance(), 5 * Millisecond + 17 * Millisecond);
  f.clock->Advance(3000 * Second);
  // The age is now 4000 s in all: 2 + 60 = 62 ms. The growth counts from the sample, not from the
  // previous snapshot.
  EXPECT_EQ(p->Snapshot().Dispersion, 62 * Millisecond);
  // With no samples there is nothing to age.
  p->ClearSamples();
  // An empty window reports an hour of dispersion and not 0, so a peer without samples has a huge
  // root distance instead of a perfect one.
  EXPECT_EQ(p->Snapshot().Dispersion, 3600 * Second);
}

// A snapshot taken into one that held another peer's leaves nothing of the
// old one: it equals a fresh snapshot field for field.
TEST(PeerTest, SnapshotIntoAUsedSnapshotEqualsAFreshOne) {
  Fixture f;
  auto p = f.make();
  p->MarkSent(f.clock->Now());
  p->AddSample(sample(3 * Millisecond, 10 * Millisecond, 2 * Millisecond, f.clock->Now()));
  p->MarkReachable(f.clock->Now());
  f.clock->Advance(10 * Second);

  // Filled with values foreign to this peer, down to Reachable being false where the peer has
  // true, so a field that SnapshotInto left alone would break the equality below.
  PeerSnapshot used;
  used.Name = "a name long enough to live on the heap, not in the string itself";
  used.Address = "192.0.2.200";
  used.Kind = "pool";
  used.Prefer = true;
  used.NoSelect = true;
  used.Stratum = 9;
  used.RefID = 0x01020304;
  used.Leap = 2;
  used.Reach = 0x55;
  used.Poll = 13;
  used.Offset = -7;
  used.Delay = 77;
  used.Dispersion = 777;
  used.Jitter = 7777;
  used.RootDelay = 5;
  used.RootDisp = 55;
  used.LastRecv = Instant::FromUnixNanos(123);
  used.Reachable = false;
  used.Samples = 5;
  used.BestReceived = Instant::FromUnixNanos(456);
  p->SnapshotInto(used);
  EXPECT_TRUE(used == p->Snapshot());
  EXPECT_EQ(used.Name, "ntp.example");
  EXPECT_EQ(used.Samples, 1);
}

TEST(PeerTest, OneSample) {
  Fixture f;
  auto p = f.make();
  const Instant recv = f.clock->Now();
  f.clock->Advance(10 * Second);  // 10 s of age: 150 us of growth
  // The sample is added 10 s after it was received, and its age counts from recv, not from this
  // call.
  p->AddSample(sample(-3 * Millisecond, 12 * Millisecond, 2 * Millisecond, recv));
  PeerSnapshot s = p->Snapshot();
  EXPECT_EQ(s.Jitter, 0);
  EXPECT_EQ(s.Offset, -3 * Millisecond);
  EXPECT_EQ(s.Delay, 12 * Millisecond);
  EXPECT_EQ(s.Dispersion, 2 * Millisecond + 150 * base::Microsecond);
  EXPECT_EQ(s.BestReceived, recv);
}

TEST(PeerTest, JitterAndDispersion) {
  // Best sample: dispersion 12 ms, 100 s old; offsets about it give 2 ms of
  // jitter (sqrt(4 ms^2 / 4)), so 12 + 1.5 + 1 = 14.5 ms. (The others, with
  // 5 ms of dispersion each, stay farther than it despite their youth.)
  Fixture f;
  auto p = f.make();
  const Instant t0 = f.clock->Now();
  // Distances at the end are 5 + 12 + 1.5 = 18.5 ms for this sample, 15 + 5 + 1.5 = 21.5 ms for
  // the next two and 15 + 5 = 20 ms for the last, so this one stays the best.
  p->AddSample(sample(1 * Millisecond, 10 * Millisecond, 12 * Millisecond, t0));
  p->AddSample(sample(5 * Millisecond, 30 * Millisecond, 5 * Millisecond, t0));
  p->AddSample(sample(1 * Millisecond, 30 * Millisecond, 5 * Millisecond, t0));
  f.clock->Advance(100 * Second);
  p->AddSample(sample(1 * Millisecond, 30 * Millisecond, 5 * Millisecond, f.clock->Now()));
  PeerSnapshot s = p->Snapshot();
  EXPECT_EQ(s.Jitter, 2 * Millisecond);
  EXPECT_EQ(s.Dispersion, 14500 * base::Microsecond);
  EXPECT_EQ(s.Offset, 1 * Millisecond);
}

TEST(PeerTest, JitterTruncatesTowardZero) {
  // sqrt((1^2 + 0^2) / 2) ns = 0.707 ns -> 0; sqrt(3^2 / 2) = 2.12 -> 2.
  Fixture f;
  auto p = f.make();
  const Instant t = f.clock->Now();
  // The smaller delay makes this sample the best, so the differences are 0 and 3 ns. The mean is
  // taken over both samples, the best one included.
  p->AddSample(sample(100, 10, 0, t));
  p->AddSample(sample(103, 20, 0, t));
  EXPECT_EQ(p->Snapshot().Jitter, 2);
}

TEST(PeerTest, DispersionUsesMonotonicAge) {
  Fixture f;
  auto p = f.make();
  const Instant recv = f.clock->Now();
  f.clock->StepWall(-3600 * Second);  // a step of the wall clock changes nothing
  f.clock->Advance(100 * Second);
  p->AddSample(sample(0, 10 * Millisecond, 0, recv));
  // 100 s x 15 us. Read off the wall clock, the sample would seem to come from 3500 s in the
  // future.
  EXPECT_EQ(p->Snapshot().Dispersion, 1500 * base::Microsecond);
}

TEST(PeerTest, PollAdaptationBoundaries) {
  struct Case {
    const char* name;
    Duration jitter;
    std::int64_t pollBefore;
    std::int64_t want;
  };
  // Delay 40 ms: up below 10 ms of jitter, down above 40 ms.
  const Case cases[] = {
      {"well below quarter", 0, 7, 8},
      {"just below quarter", 9999999, 7, 8},
      {"exactly quarter", 10 * Millisecond, 7, 7},
      {"between", 20 * Millisecond, 7, 7},
      {"exactly delay", 40 * Millisecond, 7, 7},
      {"just above delay", 40000001, 7, 6},
      {"at MaxPoll never rises", 0, 10, 10},
      {"at MinPoll never falls", 50 * Millisecond, 6, 6},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto p = f.make(6, 10);
    PeerLock g(*p);
    // Set by hand instead of through samples, so the jitter can sit exactly on a limit or one
    // nanosecond beside it.
    p->Delay = 40 * Millisecond;
    p->Jitter = c.jitter;
    p->Poll = c.pollBefore;
    // The true says that a sample has just come in, which lets Poll move by one step within its
    // bounds.
    p->scheduleLocked(f.clock->Now(), true);
    EXPECT_EQ(p->Poll, c.want) << c.name;
    p->scheduleLocked(f.clock->Now(), false);  // no adaptation without a sample
    EXPECT_EQ(p->Poll, c.want) << c.name;
  }
}

TEST(PeerTest, PollAdaptsThroughAddSample) {
  // Offsets 0, 19999998, 0, 0 ns about a best of 0 with delay 40 ms give a
  // jitter of exactly 9999999 ns: just below Delay / 4.
  Fixture f;
  auto p = f.make(6, 10);
  const Instant t = f.clock->Now();
  p->AddSample(sample(0, 40 * Millisecond, 0, t));             // jitter 0: 6 -> 7
  // With a best offset of 0 and a single outlier, the jitter is the outlier divided by the square
  // root of the sample count. It drops below the 10 ms limit only at four samples: 19999998 / 2.
  // The first sample stays best, with half a delay of 20 ms against 25 ms.
  p->AddSample(sample(19999998, 50 * Millisecond, 0, t));       // 14142135 ns: stays 7
  p->AddSample(sample(0, 50 * Millisecond, 0, t));              // 11547005 ns: stays 7
  EXPECT_EQ(p->Snapshot().Poll, 7);
  p->AddSample(sample(0, 50 * Millisecond, 0, t));              // 9999999 ns: 7 -> 8
  PeerSnapshot s = p->Snapshot();
  EXPECT_EQ(s.Jitter, 9999999);
  EXPECT_EQ(s.Poll, 8);
}

TEST(PeerTest, ScheduleIntervalAndSpread) {
  Fixture f;
  auto p = f.make(6, 10);
  const Instant base = f.clock->Now();
  struct Case {
    std::int64_t spread;
    Duration want;
  };
  // The spread counts as milliseconds modulo 1000 and never shortens the interval: -1 wraps to
  // 999, and INT64_MIN leaves a remainder of -808, which becomes 192.
  const Case cases[] = {
      {0, 0}, {1, Millisecond}, {999, 999 * Millisecond}, {1000, 0}, {123456789, 789 * Millisecond},
      {-1, 999 * Millisecond}, {INT64_MIN, (1000 - 808) * Millisecond},
  };
  for (const Case& c : cases) {
    *f.spread = c.spread;
    // Each round schedules from the same instant again, so the intervals do not add up over the
    // cases.
    p->MarkSent(base);
    PeerLock g(*p);
    EXPECT_EQ(p->NextPoll - base, 64 * Second + c.want) << c.spread;
  }
}

TEST(PeerTest, DefaultSpreadFollowsTheClock) {
  // Without a spread source the wall reading's nanoseconds modulo 1000 give
  // the milliseconds, so the schedule is reproducible on a manual clock.
  auto clock = std::make_shared<base::ManualClock>(Instant::FromUnixNanos(1700000000 * Second + 345));
  PeerOptions o;
  o.clock = clock;
  auto p = NewPeer("a", "127.0.0.1", "server", 6, 10, false, false, false, o);
  const Instant now = clock->Now();
  EXPECT_TRUE(p->Due(now));
  p->MarkSent(now);
  PeerLock g(*p);
  // The clock stands 345 ns past a full second, and these become 345 ms on top of the 64 s.
  EXPECT_EQ(p->NextPoll - now, 64 * Second + 345 * Millisecond);
}

TEST(PeerTest, IntervalExponentIsBounded) {
  struct Case {
    std::int64_t poll;
    Duration want;
  };
  // The interval uses the exponent held between 0 and MaxIntervalExponent, while Poll itself keeps
  // its value. Without that, shifting a 64-bit 1 by 64 or by a negative count would be undefined.
  const Case cases[] = {
      {4, 16 * Second},
      {17, (std::int64_t{1} << 17) * Second},
      {MaxIntervalExponent, (std::int64_t{1} << MaxIntervalExponent) * Second},
      {MaxIntervalExponent + 1, (std::int64_t{1} << MaxIntervalExponent) * Second},
      {34, (std::int64_t{1} << MaxIntervalExponent) * Second},
      {64, (std::int64_t{1} << MaxIntervalExponent) * Second},
      {INT64_MAX, (std::int64_t{1} << MaxIntervalExponent) * Second},
      {0, Second},
      {-3, Second},
      {INT64_MIN, Second},
  };
  for (const Case& c : cases) {
    Fixture f;
    *f.spread = 999;
    // Equal bounds leave the adaptation no room, so Poll must come out of the scheduling
    // unchanged.
    auto p = f.make(c.poll, c.poll);
    const Instant base = f.clock->Now();
    PeerLock g(*p);
    // NewPeer may start at another exponent, as 2 and 2 start at 3, so the value under test is set
    // here.
    p->Poll = c.poll;
    p->scheduleLocked(base, true);
    EXPECT_EQ(p->Poll, c.poll);
    EXPECT_EQ(p->NextPoll - base, c.want + 999 * Millisecond) << c.poll;
    // An interval that had overflowed could land in the past and make the peer due all the time.
    EXPECT_TRUE(p->NextPoll.After(base)) << c.poll;
  }
}

TEST(PeerTest, BurstAnswered) {
  // Each answered poll takes two burst steps, so polls 2 to 4 follow the
  // previous reply by 2 s and the fourth schedules at 2^Poll s.
  Fixture f;
  auto p = f.make(6, 10, true);
  // Steps left after each answer, starting from 6: 4, 2, 0. The fourth poll finds none left and
  // stays at 0.
  const std::int64_t left[] = {4, 2, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const Instant sent = f.clock->Now();
    ASSERT_TRUE(p->Due(sent)) << i;
    p->MarkSent(sent);
    f.clock->Advance(20 * Millisecond);
    const Instant recv = f.clock->Now();
    p->MarkReachable(recv);
    p->AddSample(sample(0, 20 * Millisecond, 0, recv));
    PeerLock g(*p);
    EXPECT_EQ(p->BurstLeft, left[i]) << i;
    // The third answer uses up the burst but still waits only 2 s. Poll is read from the peer
    // because answers without jitter can raise it above 6.
    const Duration want = i < 3 ? 2 * Second : (std::int64_t{1} << p->Poll) * Second;
    EXPECT_EQ(p->NextPoll - recv, want) << i;
    // Moves the clock exactly onto NextPoll, which is why the next round must find the peer due.
    f.clock->Advance(p->NextPoll - recv);
  }
}

TEST(PeerTest, BurstUnanswered) {
  Fixture f;
  auto p = f.make(6, 10, true);
  for (int i = 0; i < 7; ++i) {
    const Instant sent = f.clock->Now();
    p->MarkSent(sent);
    PeerLock g(*p);
    // An unanswered poll costs one step, so six of them go out 2 s apart. The sixth leaves 0 but
    // still has the short interval; the seventh goes over to 64 s, as no sample has moved Poll
    // from 6.
    EXPECT_EQ(p->BurstLeft, i < 6 ? 5 - i : 0) << i;
    EXPECT_EQ(p->NextPoll - sent, i < 6 ? 2 * Second : 64 * Second) << i;
    f.clock->Advance(p->NextPoll - sent);
  }
}

TEST(PeerTest, ClearSamplesKeepsReachPollAndReplyFacts) {
  Fixture f;
  auto p = f.make(6, 10);
  const Instant t = f.clock->Now();
  p->MarkSent(t);
  p->MarkReachable(t);
  {
    // These fields belong to a reply and are written directly, under the lock. The braces release
    // it before AddSample is called.
    PeerLock g(*p);
    p->Stratum = 2;
    p->RefID = 0x0A000001;
    p->RootDelay = 3 * Millisecond;
    p->RootDisp = 4 * Millisecond;
  }
  p->AddSample(sample(5 * Millisecond, 20 * Millisecond, Millisecond, t));
  p->AddSample(sample(6 * Millisecond, 30 * Millisecond, Millisecond, t));
  Instant next;
  std::int64_t poll;
  {
    // Taken right before the clearing, because the two samples above may have changed both the
    // schedule and the exponent.
    PeerLock g(*p);
    next = p->NextPoll;
    poll = p->Poll;
  }
  p->ClearSamples();
  PeerSnapshot s = p->Snapshot();
  EXPECT_EQ(s.Samples, 0);
  EXPECT_TRUE(s.BestReceived.IsZero());
  EXPECT_EQ(s.Offset, 0);
  EXPECT_EQ(s.Delay, 0);
  EXPECT_EQ(s.Jitter, 0);
  EXPECT_EQ(s.Dispersion, 3600 * Second);
  EXPECT_EQ(s.Reach, 0x01);
  EXPECT_TRUE(s.Reachable);
  EXPECT_EQ(s.Poll, poll);
  EXPECT_EQ(s.Stratum, 2);
  EXPECT_EQ(s.RefID, 0x0A000001u);
  EXPECT_EQ(s.RootDelay, 3 * Millisecond);
  EXPECT_EQ(s.RootDisp, 4 * Millisecond);
  EXPECT_EQ(s.LastRecv, t);
  {
    PeerLock g(*p);
    // Clearing the window does not reschedule: the next poll stays when it was.
    EXPECT_EQ(p->NextPoll, next);
  }
  // The next sample starts a fresh window.
  const Instant t2 = t + Second;
  // Its distance of 12.5 ms is larger than the 11 ms of the first cleared sample, so a sample that
  // had survived the clearing would still win and show up in the offset.
  p->AddSample(sample(-Millisecond, 25 * Millisecond, 0, t2));
  s = p->Snapshot();
  EXPECT_EQ(s.Samples, 1);
  EXPECT_EQ(s.Offset, -Millisecond);
  EXPECT_EQ(s.BestReceived, t2);
}

TEST(PeerTest, SnapshotCopiesFields) {
  Fixture f;
  PeerOptions o;
  o.clock = f.clock;
  // Made without the fixture's helper, which keeps the last two flags off.
  auto p = NewPeer("pool.example", "::1", "pool", 6, 10, false, true, true, o);
  const Instant t = f.clock->Now();
  {
    PeerLock g(*p);
    p->Stratum = 3;
    p->RefID = 0x01020304;
    p->Leap = LeapDelSecond;
    // Small values that all differ, here and in the sample below, so two fields mixed up in the
    // copy would show.
    p->RootDelay = 7;
    p->RootDisp = 8;
  }
  p->MarkSent(t);
  p->MarkReachable(t);
  p->AddSample(sample(11, 12, 13, t));
  PeerSnapshot s = p->Snapshot();
  EXPECT_EQ(s.Name, "pool.example");
  EXPECT_EQ(s.Address, "::1");
  EXPECT_EQ(s.Kind, "pool");
  EXPECT_TRUE(s.Prefer);
  EXPECT_TRUE(s.NoSelect);
  EXPECT_EQ(s.Stratum, 3);
  EXPECT_EQ(s.RefID, 0x01020304u);
  EXPECT_EQ(s.Leap, LeapDelSecond);
  EXPECT_EQ(s.RootDelay, 7);
  EXPECT_EQ(s.RootDisp, 8);
  EXPECT_EQ(s.Offset, 11);
  EXPECT_EQ(s.Delay, 12);
  // Nothing is added for age, since the clock has not moved since the sample was received.
  EXPECT_EQ(s.Dispersion, 13);
  EXPECT_EQ(s.Jitter, 0);
  EXPECT_EQ(s.LastRecv, t);
  EXPECT_EQ(s.Samples, 1);
  EXPECT_EQ(s.Poll, 7);  // jitter 0 < 12 / 4 raised it
}

TEST(PeerTest, RootDistance) {
  struct Case {
    Duration delay, rootDelay, rootDisp, disp, jitter, want;
  };
  // The distance is half of delay plus root delay, plus both dispersions and the jitter. For the
  // first row: 30 / 2 + 5 + 3 + 1 = 24 ms.
  const Case cases[] = {
      {20 * Millisecond, 10 * Millisecond, 5 * Millisecond, 3 * Millisecond, Millisecond,
       24 * Millisecond},
      {10 * Millisecond, 0, 2 * Millisecond, Millisecond, Millisecond / 2, 8500 * base::Microsecond},
      {1, 2, 0, 0, 0, 1},    // the sum is halved, not each term
      {-3, 0, 0, 0, 0, -1},  // halving truncates toward zero
      {0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PeerSnapshot s;
    s.Delay = c.delay;
    s.RootDelay = c.rootDelay;
    s.RootDisp = c.rootDisp;
    s.Dispersion = c.disp;
    s.Jitter = c.jitter;
    EXPECT_EQ(s.RootDistance(), c.want);
  }
}

TEST(PeerTest, ConcurrentOperationsAndSnapshots) {
  Fixture f;
  auto p = f.make(4, 8, true);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Looks for snapshots taken in the middle of a change, such as Reachable not agreeing with
  // Reach, or samples without a best one. It only counts them; the test asserts after the join.
  std::thread reader([&] {
    while (!done.load()) {
      PeerSnapshot s = p->Snapshot();
      if (s.Samples < 0 || s.Samples > 8) bad++;
      if (s.Reachable != (s.Reach != 0)) bad++;
      // The bounds given to make above; adaptation must not step outside them even for a moment.
      if (s.Poll < 4 || s.Poll > 8) bad++;
      if (s.Samples > 0 && s.BestReceived.IsZero()) bad++;
      (void)s.RootDistance();
    }
  });
  for (int i = 0; i < 5000; ++i) {
    const Instant now = f.clock->Now();
    (void)p->Due(now);
    p->MarkSent(now);
    {
      // Held for the direct writes only. The braces release it before the peer's own methods are
      // called again.
      PeerLock g(*p);
      // Runs through strata 1 to 15.
      p->Stratum = static_cast<std::uint8_t>(1 + i % 15);
      p->RootDelay = i;
      p->LastOriginTS = static_cast<std::uint64_t>(i);
      p->Addr = "127.0.0.1:123";
    }
    // Every third poll goes unanswered, so the register takes in zeros as well as ones.
    if (i % 3 != 0) {
      p->MarkReachable(now);
      p->AddSample(sample((i % 7) * Millisecond, (i % 5 + 1) * Millisecond, 0, now));
    }
    // Empties the window ten times in the run, so the reader can also meet a peer without samples.
    if (i % 500 == 499) p->ClearSamples();
    f.clock->Advance(Millisecond);
  }
  // Lets the reader leave its loop. The join has to come before bad is read and before the locals
  // that the thread refers to are destroyed.
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  PeerLock g(*p);
  EXPECT_LE(p->Samples.size(), 8u);
  EXPECT_GE(p->BurstLeft, 0);
}

}  // namespace
}  // namespace horolin::ntp
