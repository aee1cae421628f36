/*
 * Runs checkTimeService once for each service state from 0 to 7, with a callback that returns the
 * state and a logger that writes into a capture buffer. States 2, 4 and 5 must give the exact
 * warning text; the rest must leave the buffer empty.
 */
#include "internal/service/timeservice.h"

#include <gtest/gtest.h>

#include "tests/support/capture.h"

namespace horolin::service {
namespace {

TEST(TimeService, WarnsOnceWhenRunningOrAboutTo) {
  struct Case {
    std::uint32_t state;
    bool warns;
  };
  const Case cases[] = {
      {0, false},  // not installed, or the query failed
      {1, false},  // stopped
      {2, true},   // start pending
      {3, false},  // stop pending
      {4, true},   // running
      {5, true},   // continue pending
      {6, false},  // pause pending
      {7, false},  // paused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto out = std::make_shared<test::CaptureWriter>();
    auto log = logging::Logger::New(out, true);
    int asked = 0;
    checkTimeService(*log, [&] {
      ++asked;
      return c.state;
    });
    // A second query could return a different state than the first, so the count is pinned to one.
    EXPECT_EQ(asked, 1);
    if (c.warns) {
      EXPECT_EQ(out->Lines(),
                "[WARN] the Windows Time service (W32Time) is running: it and horolin would fight "
                "over the clock; turn it off with \"sc stop w32time\" and "
                "\"sc config w32time start= disabled\"\n");
    } else {
      EXPECT_EQ(out->Text(), "");
    }
  }
}

}  // namespace
}  // namespace horolin::service
