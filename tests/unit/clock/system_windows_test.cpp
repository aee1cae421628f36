#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/clock.h"
#include "internal/clock/adjuster.h"
#include "internal/clock/clock_windows.h"

namespace horolin::clock {
namespace {

// Passes queries to the real system and refuses every call that would
// change the machine's clock, so that none can reach it from a test.
class ReadOnly final : public SystemTimeAPI {
 public:
  explicit ReadOnly(std::shared_ptr<SystemTimeAPI> real) : real_(std::move(real)) {}
  base::Result<TimeAdjustment> GetSystemTimeAdjustment() override {
    return real_->GetSystemTimeAdjustment();
  }
  base::Status SetSystemTimeAdjustment(std::uint32_t, bool) override { return refuse(); }
  base::Result<PreciseTimeAdjustment> GetSystemTimeAdjustmentPrecise() override {
    return real_->GetSystemTimeAdjustmentPrecise();
  }
  base::Status SetSystemTimeAdjustmentPrecise(std::uint64_t, bool) override { return refuse(); }
  base::Status SetSystemTime(const SystemTime&) override { return refuse(); }
  base::Status EnablePrivilege(const std::string&) override { return refuse(); }

 private:
  static base::Status refuse() {
    ADD_FAILURE() << "a test tried to change the system clock";
    return base::Error("refused");
  }
  std::shared_ptr<SystemTimeAPI> real_;
};

TEST(WindowsSystemTime, EntryPointsResolve) {
  const base::Status s = ResolveKernel32();
  EXPECT_TRUE(s.ok()) << s.error().Message();
}

TEST(WindowsSystemTime, QueriesTheTimeAdjustment) {
  auto a = WindowsAdjuster::New(std::make_shared<ReadOnly>(NewWindowsSystemTime()), base::SystemClock());
  ASSERT_TRUE(a.ok());
  auto adj = (*a)->getSystemTimeAdjustment();
  ASSERT_TRUE(adj.ok()) << adj.error().Message();
  EXPECT_EQ(adj->increment, 156250u);
  EXPECT_EQ((*a)->OrigIncrement(), adj->adjustment);
  EXPECT_EQ((*a)->OrigDisabled(), adj->disabled);
  auto ppm = (*a)->GetFrequencyPPM();
  ASSERT_TRUE(ppm.ok()) << ppm.error().Message();
  EXPECT_LT(std::abs(*ppm), 1e6);  // whatever the host set, the clock runs forward
}

// The precise calls are looked up at run time: where the system has them
// they report a running clock, where it lacks them the failure says so.
TEST(WindowsSystemTime, PreciseQueryIsFoundOrReportedMissing) {
  auto adj = NewWindowsSystemTime()->GetSystemTimeAdjustmentPrecise();
  if (!adj.ok()) {
    EXPECT_TRUE(adj.error().Is(base::ErrorKind::NotExist)) << adj.error().Message();
    return;
  }
  EXPECT_GT(adj->increment, 0u);
  EXPECT_GT(adj->adjustment, 0u);
}

// The privilege lookup fails before anything in the token is changed, and
// the error carries the system's own message for its code.
TEST(WindowsSystemTime, PrivilegeErrorsCarryTheSystemMessage) {
  const base::Status s = NewWindowsSystemTime()->EnablePrivilege("SeNoSuchPrivilege");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().SysCode(), 1313);  // ERROR_NO_SUCH_PRIVILEGE
  EXPECT_FALSE(s.error().Message().empty());
  EXPECT_EQ(s.error().Message().find("Windows error"), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace horolin::clock
