/*
 * Checks that off Windows the system adjuster comes with a virtual clock that starts near real
 * time and takes the step and the rate, while the machine's clock stays put.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/clock.h"
#include "internal/clock/adjuster.h"
#include "internal/clock/simulated.h"

namespace horolin::clock {
namespace {

// The native daemon's adjuster drives a simulated clock, never this machine's.
TEST(SystemAdjuster, IsSimulatedOffWindows) {
  SystemAdjuster sys = NewSystemAdjuster();
  auto virt = std::dynamic_pointer_cast<VirtualClock>(sys.clock);
  ASSERT_NE(virt, nullptr);
  const base::Duration drift = virt->Now().UnixNanos() - base::SystemClock()->Now().UnixNanos();
  EXPECT_LT(std::llabs(drift), base::Second);

  ASSERT_TRUE(sys.adjuster->Step(3600 * base::Second).ok());
  ASSERT_TRUE(sys.adjuster->SetFrequencyPPM(100).ok());
  // 100 ppm of 156250 is 15.625 units, and the setting keeps the whole 15.
  EXPECT_EQ(virt->Adjustment(), 156265u);
  EXPECT_LT(virt->Offset(), -3599 * base::Second);
  EXPECT_LT(std::llabs(base::SystemClock()->Now().UnixNanos() + 3600 * base::Second - sys.adjuster->Now().UnixNanos()),
            base::Second);
}

}  // namespace
}  // namespace horolin::clock
