#include "internal/clock/adjuster.h"

#include <cmath>
#include <limits>
#include <utility>

namespace horolin::clock {

namespace {

constexpr double kMaxPPM = 500;              // largest slew rate and frequency correction
constexpr double kSmallOffsetMaxPPM = 50;    // slew cap for offsets under kSmallOffset
constexpr base::Duration kSmallOffset = 5'000'000;
constexpr base::Duration kDisableBelow = 2'000'000;
constexpr double kSlewHorizonNs = 1e10;      // a raw slew rate removes the offset in 10 s
constexpr double kSlewMargin = 0.15;         // slewed adjustment stays within ±15 % of the base
constexpr std::int64_t kMinAdjustment = 1;
constexpr const char* kPrivilege = "SeSystemtimePrivilege";

}  // namespace

base::Duration absDuration(base::Duration d) {
  if (d == std::numeric_limits<base::Duration>::min()) return std::numeric_limits<base::Duration>::max();
  return d < 0 ? -d : d;
}

double minFloat(double a, double b) { return a < b ? a : b; }
double maxFloat(double a, double b) { return a > b ? a : b; }

double SlewRatePPM(base::Duration offset, double maxRate) {
  // Written as "not greater than 0" so that NaN also means the default.
  if (!(maxRate > 0)) maxRate = kMaxPPM;
  if (maxRate > kMaxPPM) maxRate = kMaxPPM;
  double rate = (static_cast<double>(offset) / kSlewHorizonNs) * 1e6;
  rate = minFloat(rate, maxRate);
  rate = maxFloat(rate, -maxRate);
  if (offset > 0 && offset < kSmallOffset) rate = minFloat(rate, kSmallOffsetMaxPPM);
  if (offset < 0 && -offset < kSmallOffset) rate = maxFloat(rate, -kSmallOffsetMaxPPM);
  return rate;
}

base::Result<std::shared_ptr<WindowsAdjuster>> WindowsAdjuster::New(
    std::shared_ptr<SystemTimeAPI> sys, std::shared_ptr<base::Clock> clock) {
  auto a = std::make_shared<WindowsAdjuster>(std::move(sys), std::move(clock));
  // Remembered for inspection only; a failed read is not an error here.
  if (auto adj = a->getSystemTimeAdjustment(); adj.ok()) {
    a->origIncrement = adj->adjustment;
    a->origDisabled = adj->disabled;
  }
  return a;
}

WindowsAdjuster::WindowsAdjuster(std::shared_ptr<SystemTimeAPI> sys,
                                 std::shared_ptr<base::Clock> clock)
    : sys_(std::move(sys)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

base::Result<TimeAdjustment> WindowsAdjuster::getSystemTimeAdjustment() {
  return sys_->GetSystemTimeAdjustment();
}

base::Status WindowsAdjuster::setSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) {
  return sys_->SetSystemTimeAdjustment(adjustment, disabled);
}

base::Status WindowsAdjuster::enablePrivilege(const std::string& name) {
  return sys_->EnablePrivilege(name);
}

base::Result<double> WindowsAdjuster::GetFrequencyPPM() {
  auto adj = getSystemTimeAdjustment();
  if (!adj.ok()) return adj.error();
  if (adj->increment == 0) return base::Error("unknown period");
  if (adj->disabled) return 0.0;
  const double inc = adj->increment;
  return (static_cast<double>(adj->adjustment) - inc) * 1e6 / inc;
}

base::Instant WindowsAdjuster::Now() { return clock_->Now(); }

base::Status WindowsAdjuster::Step(base::Duration offset) {
  const base::CivilTime c = base::ToUTC(base::Instant::FromUnixNanos(clock_->Now().UnixNanos() + offset));
  SystemTime st;
  st.wYear = static_cast<std::uint16_t>(c.year);
  st.wMonth = static_cast<std::uint16_t>(c.month);
  st.wDay = static_cast<std::uint16_t>(c.day);
  st.wHour = static_cast<std::uint16_t>(c.hour);
  st.wMinute = static_cast<std::uint16_t>(c.minute);
  st.wSecond = static_cast<std::uint16_t>(c.second);
  st.wMilliseconds = static_cast<std::uint16_t>(c.nanosecond / 1'000'000);  // truncated
  // A missing privilege shows up as the failure of SetSystemTime itself.
  (void)enablePrivilege(kPrivilege);
  if (base::Status s = sys_->SetSystemTime(st); !s) return base::Wrap(s.error(), "SetSystemTime failed: ");
  return base::Ok();
}

base::Status WindowsAdjuster::Slew(base::Duration offset, double maxRate) {
  auto adj = getSystemTimeAdjustment();
  if (!adj.ok()) return base::Wrap(adj.error(), "GetSystemTimeAdjustment: ");
  const std::int64_t base = adj->increment != 0 ? adj->increment : adj->adjustment;
  if (base == 0) return base::Error("system time adjustment period is zero");

  const double rate = SlewRatePPM(offset, maxRate);

  if (absDuration(offset) < kDisableBelow) {
    (void)enablePrivilege(kPrivilege);
    return setSystemTimeAdjustment(0, true);
  }

  const double b = static_cast<double>(base);
  std::int64_t value = static_cast<std::int64_t>(std::trunc(rate * b / 1e6)) + base;
  if (value <= 0) value = kMinAdjustment;
  const auto margin = static_cast<std::int64_t>(std::trunc(kSlewMargin * b));
  if (value > base + margin) value = base + margin;
  if (value < base - margin) value = base - margin;

  if (base::Status s = enablePrivilege(kPrivilege); !s) {
    return base::Wrap(s.error(), std::string("enable ") + kPrivilege + ": ");
  }
  if (base::Status s = setSystemTimeAdjustment(static_cast<std::uint32_t>(value), false); !s) {
    return base::Wrap(s.error(), "SetSystemTimeAdjustment: ");
  }
  return base::Ok();
}

base::Status WindowsAdjuster::SetFrequencyPPM(double ppm) {
  // NaN passes both clamps below and would turn into an arbitrary integer
  // (on x86 the smallest one, so the clock would all but stop).
  if (std::isnan(ppm)) return base::Error("frequency correction is not a number");
  auto adj = getSystemTimeAdjustment();
  if (!adj.ok()) return adj.error();
  const std::int64_t base = adj->increment;
  if (base == 0) return base::Error("unknown period");
  if (ppm > kMaxPPM) ppm = kMaxPPM;
  if (ppm < -kMaxPPM) ppm = -kMaxPPM;
  std::int64_t value = base + static_cast<std::int64_t>(std::trunc(static_cast<double>(base) * ppm / 1e6));
  if (value <= 0) value = kMinAdjustment;
  if (base::Status s = enablePrivilege(kPrivilege); !s) return s;
  return setSystemTimeAdjustment(static_cast<std::uint32_t>(value), false);
}

base::Status WindowsAdjuster::SyncRTC() { return base::Ok(); }

}  // namespace horolin::clock
