/*
 * Checks the simulated clock from its flag text to the file in which its true error is recorded.
 * ParseSimClock turns the flags into a start offset and a rate, and NewDaemonClock builds a
 * VirtualClock from such a start and, if given a pointer for it, hands back a TrueErrorFile that
 * writes from its own thread. The tests that ask for that file declare it after the TempDir, so
 * the writer is destroyed before its folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "cmd/horolin/signals.h"
#include "cmd/horolin/simclock.h"
#include "internal/base/io.h"
#include "internal/clock/simulated.h"
#include "tests/support/testdir.h"

namespace horolin::cmd {
namespace {

TEST(SimClock, ParsesStartValues) {
  struct Case {
    std::string offset, freq;
    base::Duration wantOffset;
    double wantPPM;
  };
  // Offsets are seconds and become durations, so "0.25" gives 250 ms and "1e-6" one microsecond.
  // Empty text means zero. The last row holds values still accepted at the edge; 86401 and 501 are
  // refused in the next test.
  const Case cases[] = {
      {"", "", 0, 0},
      {"0.25", "12.5", 250 * base::Millisecond, 12.5},
      {"-2", "-30", -2 * base::Second, -30},
      {"1e-6", "500", base::Microsecond, 500},
      {"-86400", "-500", -86400 * base::Second, -500},
  };
  for (const Case& c : cases) {
    auto s = ParseSimClock(SimClockFlags{c.offset, c.freq, "f"});
    ASSERT_TRUE(s) << c.offset << " " << c.freq << ": " << s.error().c_str();
    EXPECT_EQ(s->offset, c.wantOffset) << c.offset;
    EXPECT_EQ(s->ppm, c.wantPPM) << c.freq;
    EXPECT_EQ(s->errorFile, "f");
  }
}

TEST(SimClock, RefusesBadValuesNamingTheFlag) {
  struct Case {
    std::string offset, freq, flag;
  };
  const Case cases[] = {
      {"abc", "", "-simoffset"}, {"1s", "", "-simoffset"},  {"86401", "", "-simoffset"},
      {"nan", "", "-simoffset"}, {"", "501", "-simfreq"},   {"", "-1000", "-simfreq"},
      {"", "inf", "-simfreq"},   {"", "3 ", "-simfreq"},
  };
  for (const Case& c : cases) {
    auto s = ParseSimClock(SimClockFlags{c.offset, c.freq, ""});
    ASSERT_FALSE(s) << c.offset << " " << c.freq;
    EXPECT_NE(s.error().Message().find(c.flag), std::string::npos) << s.error().Message();
  }
}

TEST(SimClock, ErrorLines) {
  const base::Instant t = base::Instant::FromUnixNanos(1767589200 * base::Second + 123456789);
  struct Case {
    base::Duration error;
    std::string want;
  };
  // The two times are cut to six decimals, not rounded, while the error keeps all nine. In the
  // last row .123456789 less .123456790 is one nanosecond before the second, which prints as
  // 1767589199.999999; rounding would give 1767589200.000000.
  const Case cases[] = {
      {0, "1767589200.123456 1767589200.123456 +0.000000000\n"},
      {250 * base::Millisecond, "1767589200.123456 1767589200.373456 +0.250000000\n"},
      {-2 * base::Second - 1, "1767589200.123456 1767589198.123456 -2.000000001\n"},
      {-123456790, "1767589200.123456 1767589199.999999 -0.123456790\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrueErrorLine(t, c.error), c.want) << c.error;
}

TEST(SimClock, StartsOffTimeAndOffFrequency) {
  struct Case {
    base::Duration offset;
    double ppm;
  };
  const Case cases[] = {{0, 0}, {250 * base::Millisecond, 40}, {-3 * base::Second, -120}};
  for (const Case& c : cases) {
    auto sys = NewDaemonClock(SimClockStart{c.offset, c.ppm, ""}, nullptr);
    ASSERT_TRUE(sys) << sys.error().c_str();
    // RatePPM and Offset belong to the simulated clock, so the general clock pointer is cast down
    // first. Offset has the opposite sign to the start offset, hence the minus in the comparison
    // below.
    auto virt = std::dynamic_pointer_cast<clock::VirtualClock>(sys->clock);
    ASSERT_NE(virt, nullptr);
    EXPECT_EQ(virt->RatePPM(), c.ppm);
    // Off by the offset, give or take what the rate has run up since.
    EXPECT_NEAR(base::Seconds(-virt->Offset()), base::Seconds(c.offset), 0.01);
  }
}

TEST(SimClock, WritesItsTrueError) {
  test::TempDir dir;
  const std::string path = dir.path() + "/true.txt";
  std::string text;
  {
    std::unique_ptr<TrueErrorFile> file;
    auto sys = NewDaemonClock(SimClockStart{-750 * base::Millisecond, 0, path}, &file);
    ASSERT_TRUE(sys) << sys.error().c_str();
    ASSERT_NE(file, nullptr);
    // The first line is written at once; a bounded wait for it.
    for (int i = 0; i < 1000 && text.find('\n') == std::string::npos; ++i) {
      // Each read replaces the text whole, so a line caught half written is simply read again. The
      // wait ends after about ten seconds.
      if (auto r = base::ReadFile(path)) text = *r;
      if (text.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::regex line(R"(^(\d+\.\d{6}) (\d+\.\d{6}) ([+-]\d+\.\d{9})\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  EXPECT_NEAR(std::strtod(m[3].str().c_str(), nullptr), -0.75, 1e-3);
  // Cutting both times to microseconds can move their difference by almost 1e-6, and a double near
  // 1.8e9 adds a little more, so the bound is 2e-6.
  EXPECT_NEAR(std::strtod(m[2].str().c_str(), nullptr) - std::strtod(m[1].str().c_str(), nullptr), -0.75, 2e-6);
}

// The writer starts before the daemon catches its signals; a termination
// must still reach the catcher, not the writer's thread.
TEST(SimClock, TheWriterLeavesSignalsToTheCatcher) {
  test::TempDir dir;
  std::unique_ptr<TrueErrorFile> file;
  auto sys = NewDaemonClock(SimClockStart{0, 0, dir.path() + "/true.txt"}, &file);
  ASSERT_TRUE(sys) << sys.error().c_str();
  auto q = std::make_shared<SignalQueue>(2);
  const std::unique_ptr<SignalCatcher> catcher = CatchSignals(q);
  std::atomic<bool> got{false};
  // A plain string is enough: the popper writes it before it sets got, and it is read only after
  // the join.
  std::string name;
  std::thread popper([&] {
    name = q->Pop();
    got = true;
  });
  for (int i = 0; i < 50 && !got; ++i) {
    ::kill(::getpid(), SIGTERM);
    for (int j = 0; j < 20 && !got; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this a signal that did not arrive would leave Pop waiting and the join stuck; now the
  // name comparison fails instead.
  if (!got) q->Push("none");
  popper.join();
  EXPECT_EQ(name, "terminated");
}

TEST(SimClock, RefusesAnErrorFileItCannotOpen) {
  test::TempDir dir;
  std::unique_ptr<TrueErrorFile> file;
  auto sys = NewDaemonClock(SimClockStart{0, 0, dir.path() + "/no/such/dir/true.txt"}, &file);
  ASSERT_FALSE(sys);
  EXPECT_NE(sys.error().Message().find("true-error file"), std::string::npos);
  EXPECT_EQ(file, nullptr);
}

}  // namespace
}  // namespace horolin::cmd
