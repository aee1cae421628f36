#include "internal/clock/adjuster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace horolin::clock {

namespace {

constexpr double kMaxPPM = kMaxFrequencyPPM;
constexpr double kSmallOffsetMaxPPM = 50;    // slew cap for offsets under kSmallOffset
constexpr base::Duration kSmallOffset = 5'000'000;
constexpr base::Duration kDisableBelow = 2'000'000;
constexpr double kSlewHorizonNs = 1e10;      // a raw slew rate removes the offset in 10 s
constexpr double kSlewMargin = 0.15;         // slewed adjustment stays within ±15 % of the base
constexpr std::int64_t kMinAdjustment = 1;
// Clock time (s) the rounding of a frequency may owe before Maintain writes.
constexpr double kHoldWithin = 1e-6;
constexpr double kMaxLegacyValue = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kPrivilege = "SeSystemtimePrivilege";

// A step lands when the target's sub-millisecond part is at most this; it
// waits for that at most kLandTries times (a real clock's sleep may overrun).
constexpr base::Duration kLandWithin = 10 * base::Microsecond;
constexpr int kLandTries = 3;
// Readings in a row without the clock moving: a virtual clock, which only a
// sleep moves on.
constexpr int kStillReads = 64;

std::int64_t floorMod(std::int64_t a, std::int64_t m) {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Waits until the clock reaches deadline (monotonic): reads the clock,
// which on a real system is far finer than a sleep, and sleeps only when
// the clock stands still between reads.
void waitUntil(base::Clock& clock, base::Instant deadline) {
  base::Instant last;
  int still = 0;
  for (;;) {
    const base::Instant now = clock.Now();
    if (!now.Before(deadline)) return;
    if (!last.IsZero() && now == last) {
      if (++still >= kStillReads) {
        clock.Sleep(deadline - now, nullptr);
        still = 0;
      }
    } else {
      still = 0;
    }
    last = now;
  }
}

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
  // Only a missing entry point rules the precise calls out.
  if (auto p = a->sys_->GetSystemTimeAdjustmentPrecise(); p.ok() || !p.error().Is(base::ErrorKind::NotExist)) {
    a->precise_ = true;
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

base::Result<WindowsAdjuster::Adjustment> WindowsAdjuster::readLocked() {
  if (precise_) {
    auto p = sys_->GetSystemTimeAdjustmentPrecise();
    if (!p.ok()) return p.error();
    return Adjustment{p->adjustment, p->increment, p->disabled};
  }
  auto l = getSystemTimeAdjustment();
  if (!l.ok()) return l.error();
  return Adjustment{l->adjustment, l->increment, l->disabled};
}

base::Status WindowsAdjuster::writeLocked(std::uint64_t value, bool disabled) {
  base::Status st = precise_ ? sys_->SetSystemTimeAdjustmentPrecise(value, disabled)
                             : setSystemTimeAdjustment(static_cast<std::uint32_t>(value), disabled);
  if (st) lastWrite_ = std::make_pair(precise_ ? value : static_cast<std::uint32_t>(value), disabled);
  return st;
}

base::Result<bool> WindowsAdjuster::AdjustmentHeld() {
  std::lock_guard lock(mu_);
  if (!lastWrite_) return true;
  auto adj = readLocked();
  if (!adj.ok()) return adj.error();
  const auto [value, disabled] = *lastWrite_;
  // With adjustment disabled the value is the system's to report.
  if (disabled) return adj->disabled;
  return !adj->disabled && adj->adjustment == value;
}

void WindowsAdjuster::accrueLocked(base::Instant now) {
  const double dt = static_cast<double>(now - plan_.since) / 1e9;
  if (dt > 0) plan_.owed += (plan_.wish - static_cast<double>(plan_.written)) * dt;
  plan_.since = now;
}

base::Result<double> WindowsAdjuster::GetFrequencyPPM() {
  std::lock_guard lock(mu_);
  auto adj = readLocked();
  if (!adj.ok()) return adj.error();
  if (adj->increment == 0) return base::Error("unknown period");
  if (adj->disabled) return 0.0;
  const double inc = static_cast<double>(adj->increment);
  return (static_cast<double>(adj->adjustment) - inc) * 1e6 / inc;
}

base::Instant WindowsAdjuster::Now() { return clock_->Now(); }

base::Status WindowsAdjuster::Step(base::Duration offset) {
  std::lock_guard lock(mu_);
  // The slew's offset was measured against the clock before the step.
  if (plan_.active && plan_.slewUnits > 0) (void)setFrequencyLocked(plan_.freqPPM);
  // SYSTEMTIME holds whole milliseconds: set it when the target has no
  // sub-millisecond part, rather than drop up to 1 ms of it.
  base::Instant now = clock_->Now();
  for (int attempt = 1;; ++attempt) {
    const std::int64_t frac = floorMod(now.UnixNanos() + offset, base::Millisecond);
    if (frac <= kLandWithin || attempt > kLandTries) break;
    waitUntil(*clock_, now + (base::Millisecond - frac));
    now = clock_->Now();
  }
  const base::CivilTime c = base::ToUTC(base::Instant::FromUnixNanos(now.UnixNanos() + offset));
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
  std::lock_guard lock(mu_);
  const char* getName = precise_ ? "GetSystemTimeAdjustmentPrecise: " : "GetSystemTimeAdjustment: ";
  const char* setName = precise_ ? "SetSystemTimeAdjustmentPrecise: " : "SetSystemTimeAdjustment: ";
  auto adj = readLocked();
  if (!adj.ok()) return base::Wrap(adj.error(), getName);
  const auto base = static_cast<std::int64_t>(adj->increment != 0 ? adj->increment : adj->adjustment);
  if (base == 0) return base::Error("system time adjustment period is zero");

  const double rate = SlewRatePPM(offset, maxRate);
  // The slew rides on the frequency correction in force, if this adjuster
  // set one against the same base.
  const double freq = plan_.active && plan_.base == base ? plan_.freqPPM : 0;

  if (absDuration(offset) < kDisableBelow) {
    // Too small to slew: the clock goes back to its frequency correction,
    // which with none is its normal rate.
    if (freq != 0) return setFrequencyLocked(freq);
    plan_.active = false;
    (void)enablePrivilege(kPrivilege);
    return writeLocked(0, true);
  }

  const double b = static_cast<double>(base);
  std::int64_t value = static_cast<std::int64_t>(std::trunc((rate + freq) * b / 1e6)) + base;
  if (value <= 0) value = kMinAdjustment;
  const auto margin = static_cast<std::int64_t>(std::trunc(kSlewMargin * b));
  if (value > base + margin) value = base + margin;
  if (value < base - margin) value = base - margin;

  plan_.active = false;
  if (base::Status s = enablePrivilege(kPrivilege); !s) {
    return base::Wrap(s.error(), std::string("enable ") + kPrivilege + ": ");
  }
  if (base::Status s = writeLocked(static_cast<std::uint64_t>(value), false); !s) {
    return base::Wrap(s.error(), setName);
  }
  // What the clock is owed: the whole offset, paid at no more than the rate.
  plan_ = Plan{true,
               base,
               freq,
               b + b * freq / 1e6,
               value,
               clock_->Now(),
               static_cast<double>(offset) * b / 1e9,
               std::fabs(rate) * b / 1e6};
  return base::Ok();
}

base::Status WindowsAdjuster::SetFrequencyPPM(double ppm) {
  // NaN passes both clamps below and would turn into an arbitrary integer
  // (on x86 the smallest one, so the clock would all but stop).
  if (std::isnan(ppm)) return base::Error("frequency correction is not a number");
  std::lock_guard lock(mu_);
  return setFrequencyLocked(ppm);
}

base::Status WindowsAdjuster::SetRatePPM(double ppm, double limitPPM) {
  if (std::isnan(ppm)) return base::Error("frequency correction is not a number");
  // Written as "not greater than 0" so that NaN also means the default.
  if (!(limitPPM > 0)) limitPPM = kMaxPPM;
  if (limitPPM > kMaxRatePPM) limitPPM = kMaxRatePPM;
  std::lock_guard lock(mu_);
  return setRateLocked(ppm, limitPPM, true);
}

base::Status WindowsAdjuster::setFrequencyLocked(double ppm) { return setRateLocked(ppm, kMaxPPM); }

base::Status WindowsAdjuster::setRateLocked(double ppm, double limit, bool keepOwed) {
  auto adj = readLocked();
  if (!adj.ok()) return adj.error();
  const auto base = static_cast<std::int64_t>(adj->increment);
  if (base == 0) return base::Error("unknown period");
  // A rate is a correction its caller keeps books of: the part of the last
  // one that the rounding has not yet paid is paid under the new one too,
  // instead of lost at each change.
  double owed = 0;
  if (keepOwed && plan_.active && plan_.slewUnits <= 0 && plan_.base == base) {
    accrueLocked(clock_->Now());
    owed = plan_.owed;
  }
  if (ppm > limit) ppm = limit;
  if (ppm < -limit) ppm = -limit;
  const double b = static_cast<double>(base);
  if (!precise_) {
    // The legacy value has 32 bits: the rate stops where the value, and
    // the neighbour Maintain may write above it, would no longer fit.
    const double top = maxFloat((kMaxLegacyValue - 1 - b) / b * 1e6, 0);
    if (ppm > top) ppm = top;
  }
  std::int64_t value = base + static_cast<std::int64_t>(std::trunc(b * ppm / 1e6));
  if (value <= 0) value = kMinAdjustment;
  plan_.active = false;
  if (base::Status s = enablePrivilege(kPrivilege); !s) return s;
  if (base::Status s = writeLocked(static_cast<std::uint64_t>(value), false); !s) return s;
  // The fraction of a unit that one write cannot hold is owed from now on,
  // on top of what is carried over.
  plan_ = Plan{true, base, ppm, b + b * ppm / 1e6, value, clock_->Now(), owed, 0};
  return base::Ok();
}

base::Status WindowsAdjuster::Maintain(base::Duration period) {
  std::lock_guard lock(mu_);
  if (!plan_.active) return base::Ok();
  accrueLocked(clock_->Now());
  const double p = period > 0 ? static_cast<double>(period) / 1e9 : 1.0;
  // A slew whose rest one unit pays within a period has done its part.
  if (plan_.slewUnits > 0 && std::fabs(plan_.owed) <= p) plan_.slewUnits = 0;
  const std::int64_t value = maintainValueLocked(plan_.owed, plan_.slewUnits, p);
  if (value == plan_.written) return base::Ok();

  auto adj = readLocked();
  if (!adj.ok()) return adj.error();
  if (adj->disabled || adj->increment != static_cast<std::uint64_t>(plan_.base) ||
      adj->adjustment != static_cast<std::uint64_t>(plan_.written)) {
    // Something else has written the adjustment since: it is not ours to keep.
    plan_.active = false;
    return base::Ok();
  }
  if (base::Status s = enablePrivilege(kPrivilege); !s) return s;
  if (base::Status s = writeLocked(static_cast<std::uint64_t>(value), false); !s) return s;
  plan_.written = value;
  return base::Ok();
}

std::int64_t WindowsAdjuster::maintainValueLocked(double owed, double slewUnits, double p) const {
  // The value that would pay what is owed within one period, kept between
  // the wish's two neighbours or, while slewing, within the slew's rate.
  auto lo = static_cast<std::int64_t>(std::floor(plan_.wish));
  auto hi = static_cast<std::int64_t>(std::ceil(plan_.wish));
  if (slewUnits > 0) {
    lo = std::min(lo, static_cast<std::int64_t>(std::ceil(plan_.wish - slewUnits)));
    hi = std::max(hi, static_cast<std::int64_t>(std::floor(plan_.wish + slewUnits)));
  }
  std::int64_t value = std::clamp(static_cast<std::int64_t>(std::llround(plan_.wish + owed / p)), lo, hi);
  if (value <= 0) value = kMinAdjustment;
  // With a unit so fine that one period of it owes the clock less than
  // kHoldWithin (the precise calls'), the value in force between the wish's
  // two neighbours stays while less than that is owed: the rounding would
  // otherwise be rewritten about every period for a few nanoseconds. The
  // legacy unit owes more within one period and keeps the rule above.
  const double holdUnits = kHoldWithin * static_cast<double>(plan_.base);
  const bool neighbour = plan_.written >= lo && plan_.written <= hi;
  if (holdUnits > p && slewUnits <= 0 && neighbour && std::fabs(owed) < holdUnits) {
    return plan_.written;
  }
  return value;
}

base::Instant WindowsAdjuster::MaintainDue(base::Duration period, base::Instant first) {
  std::lock_guard lock(mu_);
  if (!plan_.active) return base::Instant();
  const double p = period > 0 ? static_cast<double>(period) / 1e9 : 1.0;
  const base::Duration step = period > 0 ? period : base::Second;
  if (first.IsZero() || first.Before(plan_.since)) first = plan_.since + step;
  // Maintain's choice at each of the coming calls, with the books moved as
  // those calls would move them.
  double owed = plan_.owed;
  double slewUnits = plan_.slewUnits;
  const double perSecond = plan_.wish - static_cast<double>(plan_.written);
  const double drift = perSecond * p;
  for (int k = 1; k <= kMaintainHorizon; ++k) {
    owed += k == 1 ? perSecond * (static_cast<double>(first - plan_.since) / 1e9) : drift;
    if (slewUnits > 0 && std::fabs(owed) <= p) slewUnits = 0;
    const std::int64_t value = maintainValueLocked(owed, slewUnits, p);
    if (value != plan_.written) return first + step * (k - 1);
  }
  return base::Instant();
}

double WindowsAdjuster::WrittenRatePPM() {
  std::lock_guard lock(mu_);
  if (!plan_.active || plan_.base == 0) return 0;
  const double b = static_cast<double>(plan_.base);
  return (static_cast<double>(plan_.written) - b) * 1e6 / b;
}

base::Status WindowsAdjuster::SyncRTC() { return base::Ok(); }

}  // namespace horolin::clock
