// The clock's health notices over hours of status ticks in virtual time:
// what is told, when, and how often.
#include <gtest/gtest.h>

#include "internal/engine/health.h"

namespace horolin::engine {
namespace {

using logging::Notice;

struct Tick {
  bool synchronised;
  bool unreachable;  // the one source
};

class HealthTest : public ::testing::Test {
 protected:
  base::Instant now = base::Instant::FromUnixNanos(1700000000 * base::Second);
  HealthWatch watch;
  std::vector<std::pair<base::Duration, HealthNotice>> told;  // since the start
  base::Duration elapsed = 0;

  // Status ticks every 30 s for span.
  void run(base::Duration span, Tick t, bool running = true) {
    for (base::Duration d = 0; d < span; d += 30 * base::Second) {
      StatusReport r;
      r.Running = running;
      r.Synchronised = t.synchronised;
      if (!t.synchronised) r.NotSynchronisedReason = "no clock update yet";
      SourceStatus s;
      s.Name = "time.example";
      s.Address = "192.0.2.1";
      s.State = t.unreachable ? SourceState::Unreachable : SourceState::Selected;
      r.Sources.push_back(s);
      for (HealthNotice& n : watch.Observe(r, now)) told.emplace_back(elapsed, std::move(n));
      now = now + 30 * base::Second;
      elapsed += 30 * base::Second;
    }
  }
};

TEST_F(HealthTest, NotSynchronisedForTenMinutesThenAgain) {
  run(9 * base::Minute + 30 * base::Second, {false, false});
  EXPECT_TRUE(told.empty()) << "before ten minutes";
  run(base::Minute, {false, false});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, 10 * base::Minute);
  EXPECT_EQ(told[0].second.kind, Notice::NotSynchronised);
  EXPECT_EQ(told[0].second.message, "not synchronised for 10m0s: no clock update yet");
  run(2 * base::Hour, {false, false});
  EXPECT_EQ(told.size(), 1u) << "once for one spell";
  run(30 * base::Second, {true, false});
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].second.kind, Notice::SynchronisedAgain);
  EXPECT_EQ(told[1].second.message, "synchronised again after 2h10m30s");
  run(base::Hour, {true, false});
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(HealthTest, EachKindAtMostOnceAnHour) {
  // Spells of 15 minutes out of sync, then 5 in: a notice for the first
  // only, until an hour has passed since it.
  for (int i = 0; i < 6; ++i) {
    run(15 * base::Minute, {false, false});
    run(5 * base::Minute, {true, false});
  }
  std::vector<base::Duration> unsynced, again;
  for (const auto& [at, n] : told) {
    (n.kind == Notice::NotSynchronised ? unsynced : again).push_back(at);
  }
  EXPECT_EQ(unsynced, (std::vector<base::Duration>{10 * base::Minute, 70 * base::Minute}));
  EXPECT_EQ(again, (std::vector<base::Duration>{15 * base::Minute, 75 * base::Minute}));
}

TEST_F(HealthTest, ASourceUnreachableForAnHour) {
  run(base::Hour, {true, true});  // the last tick 59m30s after the first
  EXPECT_TRUE(told.empty());
  run(30 * base::Second, {true, true});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, base::Hour);
  EXPECT_EQ(told[0].second.kind, Notice::SourceUnreachable);
  EXPECT_EQ(told[0].second.message, "source time.example (192.0.2.1) unreachable for 1h0m0s");
  run(3 * base::Hour, {true, true});
  EXPECT_EQ(told.size(), 1u) << "once while it stays unreachable";
  // Back, then gone again: the hour counts afresh.
  run(base::Minute, {true, false});
  run(base::Hour, {true, true});
  EXPECT_EQ(told.size(), 1u);
  run(30 * base::Second, {true, true});
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(HealthTest, AStoppedEngineTellsNothing) {
  run(3 * base::Hour, {false, true}, false);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace horolin::engine
