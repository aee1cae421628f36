/*
 * Checks instants, civil-time conversion, the cancellation signal and the two clocks against one
 * another. An instant carries a wall reading and may carry a monotonic one, and the clock tests
 * rely on differences using the latter, so a stepped wall clock does not disturb them. The
 * threaded tests first spin until the other thread has announced itself, then fire the signal or
 * advance the manual clock, and join before reading the final result.
 */
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <limits>
#include <thread>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace horolin::base {
namespace {

TEST(Instant, ZeroMeansNotSet) {
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_FALSE(Instant::FromUnixNanos(0).IsZero());  // 1970 is a real time
  // Adding even nothing to an unset instant yields a set one, so zero-ness is not judged by the
  // nanosecond count alone.
  EXPECT_FALSE(Instant().Add(0).IsZero());
}

TEST(Instant, DifferenceUsesMonotonicWhenBothHaveIt) {
  const Instant a = Instant::WithMonotonic(100 * Second, 10 * Second);
  const Instant b = Instant::WithMonotonic(50 * Second, 9 * Second);  // wall was stepped back
  // The monotonic readings give 10 s - 9 s = 1 s, while the wall readings are 50 s apart. Dropping
  // the monotonic reading on either side forces the wall difference.
  EXPECT_EQ(a - b, Second);
  EXPECT_EQ(a - b.WallOnly(), 50 * Second);
  EXPECT_EQ(a.WallOnly() - b, 50 * Second);
  EXPECT_TRUE(b.Before(a));
  const Instant c = a.Add(3 * Second);
  EXPECT_EQ(c.UnixNanos(), 103 * Second);
  EXPECT_EQ(c.MonotonicNanos(), 13 * Second);
}

TEST(Civil, UTCRoundTripAcrossEras) {
  const struct {
    std::int64_t unix;
    int y, mo, d, h, mi, s;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-2208988800LL, 1900, 1, 1, 0, 0, 0},
      {951782400LL, 2000, 2, 29, 0, 0, 0},
      {2085978495LL, 2036, 2, 7, 6, 28, 15},
      {1735689599LL, 2024, 12, 31, 23, 59, 59},
  };
  for (const auto& c : cases) {
    // The fraction matters before 1970: for 1900 the count is negative, and the conversion has to
    // round down to the whole second to keep the nanoseconds at +123456789.
    const Instant t = Instant::FromUnixNanos(c.unix * Second + 123456789);
    const CivilTime ct = ToUTC(t);
    EXPECT_EQ(ct.year, c.y);
    EXPECT_EQ(ct.month, c.mo);
    EXPECT_EQ(ct.day, c.d);
    EXPECT_EQ(ct.hour, c.h);
    EXPECT_EQ(ct.minute, c.mi);
    EXPECT_EQ(ct.second, c.s);
    EXPECT_EQ(ct.nanosecond, 123456789);
    EXPECT_EQ(FromUTC(ct), t);
  }
}

TEST(Civil, Formats) {
  CivilTime c;
  c.year = 2025, c.month = 3, c.day = 1, c.hour = 14, c.minute = 5, c.second = 9;
  c.nanosecond = 123999999;
  // Milliseconds are cut, not rounded: 123999999 ns prints as .123.
  EXPECT_EQ(FormatLogTimestamp(c), "2025-03-01 14:05:09.123");
  EXPECT_EQ(FormatRFC3339(c), "2025-03-01T14:05:09Z");
  // The offset only changes the suffix; the clock fields are printed as they stand. Here -19800 s
  // becomes -05:30.
  c.utcOffsetSeconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339(c), "2025-03-01T14:05:09-05:30");
}

TEST(Cancellation, FiresOnceForEveryone) {
  Cancellation c;
  EXPECT_FALSE(c.Cancelled());
  EXPECT_FALSE(c.WaitFor(Millisecond));
  // The thread holds its own copy, so it ends only if copies share one signal.
  std::thread waiter([c] { c.Wait(); });
  const Cancellation copy = c;
  copy.Cancel();
  copy.Cancel();
  waiter.join();
  EXPECT_TRUE(c.Cancelled());
  EXPECT_TRUE(c.WaitFor(Hour));  // returns at once
}

// A wait of any length, the longest a Duration holds too, ends when the
// signal fires, and only then: it says true. Waits of no length say what
// the signal is at once.
TEST(Cancellation, FiringEndsWaitsOfAnyLength) {
  // About 3.15e18 ns, which still fits the 64-bit range of about 9.22e18. The maximum tried after
  // it would overflow if simply added to a positive current time.
  const Duration century = Duration{100} * 365 * 24 * Hour;
  for (const Duration d : {Hour, century, std::numeric_limits<Duration>::max()}) {
    Cancellation c;
    EXPECT_FALSE(c.WaitFor(0));
    EXPECT_FALSE(c.WaitFor(-Second));
    std::atomic<int> waiting{0}, woken{0};
    const auto wait = [&] {
      // Counted before the wait begins, so Cancel may come first; WaitFor must then still return
      // true.
      ++waiting;
      if (c.WaitFor(d)) ++woken;
    };
    std::thread waiter(wait), second(wait);
    while (waiting.load() < 2) std::this_thread::yield();
    c.Cancel();
    waiter.join();
    second.join();
    EXPECT_EQ(woken.load(), 2) << d;
    EXPECT_TRUE(c.WaitFor(0));
    EXPECT_TRUE(c.WaitFor(-Second));
  }
}

TEST(Cancellation, CallbacksRunOnceAndNotAfterUnsubscribe) {
  Cancellation c;
  // Plain ints, read right after Cancel: the callbacks must have finished when it returns.
  int fired = 0, removed = 0;
  c.Subscribe([&] { ++fired; });
  const auto id = c.Subscribe([&] { ++removed; });
  c.Unsubscribe(id);
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  c.Subscribe([&] { ++fired; });  // already fired: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(ManualClock, SleepEndsWhenTimeIsAdvanced) {
  ManualClock clock;
  const Instant start = clock.Now();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(10 * Second, nullptr));
    done = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // The sleeper is already registered here, so its 10 s count from the start; advancing earlier
  // would push its end back. These 9 s leave one second to go.
  clock.Advance(9 * Second);
  EXPECT_FALSE(done);
  clock.Advance(Second);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.Now() - start, 10 * Second);
}

TEST(ManualClock, CancelWakesSleeper) {
  ManualClock clock;
  Cancellation cancel;
  // Nobody advances this clock, so only the signal can end the sleep, and false reports that it
  // was cut short.
  std::thread sleeper([&] { EXPECT_FALSE(clock.Sleep(Hour, &cancel)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel.Cancel();
  sleeper.join();
}

TEST(ManualClock, StepMovesWallOnlyAndAutoAdvanceRunsAhead) {
  ManualClock clock;
  const Instant a = clock.Now();
  clock.StepWall(-5 * Second);
  const Instant b = clock.Now();
  EXPECT_EQ(b - a, 0);
  EXPECT_EQ(b.UnixNanos() - a.UnixNanos(), -5 * Second);
  // From here a sleep moves the clock on by itself; without it, this single thread would block for
  // good.
  clock.SetAutoAdvance(true);
  EXPECT_TRUE(clock.Sleep(Minute, nullptr));
  EXPECT_EQ(clock.Now() - b, Minute);
}

TEST(SystemClock, ReadsBothClocks) {
  const Instant t = SystemClock()->Now();
  EXPECT_TRUE(t.HasMonotonic());
  EXPECT_GT(t.UnixNanos(), 1600000000 * Second);
}

// Windows counts the time awake (the unbiased interrupt time), which moves
// on with the monotonic reading while the machine is awake; elsewhere the
// monotonic clock stands in for it.
TEST(SystemClock, CountsTheTimeAwakeOnWindows) {
  const std::optional<Duration> a = SystemClock()->Awake();
  const Instant t0 = SystemClock()->Now();
#ifdef _WIN32
  ASSERT_TRUE(a.has_value());
  // Its unit is 100 ns, moved on at each clock interrupt.
  std::optional<Duration> b = a;
  // Gives the counter up to 500 x 20 ms, about 10 s, to move.
  for (int i = 0; i < 500 && *b == *a; ++i) {
    SystemClock()->Sleep(20 * Millisecond, nullptr);
    b = SystemClock()->Awake();
  }
  ASSERT_TRUE(b.has_value());
  const Duration mono = SystemClock()->Now() - t0;
  EXPECT_GT(*b - *a, 0);
  EXPECT_LE(*b - *a, mono + 50 * Millisecond);
#else
  (void)t0;
  EXPECT_FALSE(a.has_value());
#endif
}

}  // namespace
}  // namespace horolin::base
