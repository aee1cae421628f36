/*
 * Models a system clock as straight segments: an anchor holds one reading of the base, wall and
 * monotonic times, and a later reading adds the base time elapsed since, scaled by the current
 * rates. Whatever changes a rate or steps the wall first moves the anchor to the present, so time
 * already passed keeps its old rate. An adjustment may wait for a simulated interrupt, and a
 * reading applies it once due. The simulated system calls log themselves, answer with an error set
 * in advance or act on that clock, holding their own lock while taking the clock's.
 */
#include "internal/clock/simulated.h"

#include <cmath>
#include <utility>

#include "internal/base/format.h"

namespace horolin::clock {

namespace {

// Windows' ERROR_INVALID_PARAMETER, with its message.
constexpr int kInvalidParameter = 87;
// Windows' ERROR_PROC_NOT_FOUND: what looking up a missing entry point gives.
constexpr int kProcNotFound = 127;

base::Error missingProc() {
  return base::Error("The specified procedure could not be found.", base::ErrorKind::NotExist,
                     kProcNotFound);
}

// Scales only the correction in floating point and adds it to the exact integer, so a long elapsed
// time loses no nanoseconds to a double's 53 bits. The correction is cut toward zero: 10 with a
// fraction of -0.25 gives 10 - 2 = 8.
std::int64_t scaled(std::int64_t elapsed, double fraction) {
  return elapsed + static_cast<std::int64_t>(std::trunc(static_cast<double>(elapsed) * fraction));
}

}  // namespace

VirtualClock::VirtualClock(std::shared_ptr<base::Clock> base, std::uint32_t increment)
    : base_(std::move(base)),
      increment_(increment * kPreciseUnitsPer100ns),
      adjustment_(increment * kPreciseUnitsPer100ns),
      origin_(base_->Now()) {
  // Without a monotonic reading on the base, the monotonic count starts from the wall time
  // instead.
  anchor_ = {origin_, origin_.UnixNanos(),
             origin_.HasMonotonic() ? origin_.MonotonicNanos() : origin_.UnixNanos()};
}

// The wall's rate less one, from (1 + a)(1 + e) - 1 = a + e + ae, where a is the adjustment's
// share and e the oscillator's. An adjustment of 156257 on an increment of 156250 gives a =
// 7/156250, or 44.8 ppm. A zero increment must leave early, as it is the divisor.
double VirtualClock::wallFractionLocked() const {
  const double e = intrinsicPPM_ / 1e6;
  if (disabled_ || increment_ == 0) return e;
  const double inc = static_cast<double>(increment_);
  const double a = (static_cast<double>(adjustment_) - inc) / inc;
  return a + e + a * e;
}

void VirtualClock::settleLocked() {
  if (!pending_ || base_->Now().Before(pending_->at)) return;
  // The segment up to the interrupt ran at the old rate.
  const std::int64_t elapsed = pending_->at - anchor_.base;
  // Runs the segment to the interrupt's instant, not to now, so a late reading gives the same
  // result as a prompt one. It must come before the new adjustment is stored, because the wall
  // fraction is computed from the stored one.
  anchor_ = {pending_->at, anchor_.wall + scaled(elapsed, wallFractionLocked()),
             anchor_.mono + scaled(elapsed, intrinsicPPM_ / 1e6)};
  adjustment_ = pending_->adjustment;
  disabled_ = pending_->disabled;
  pending_.reset();
}

VirtualClock::Reading VirtualClock::readLocked() {
  // Must come first: a due change moves the anchor and the rate that the lines below use.
  settleLocked();
  const base::Instant now = base_->Now();
  const std::int64_t elapsed = now - anchor_.base;
  return {now, anchor_.wall + scaled(elapsed, wallFractionLocked()),
          anchor_.mono + scaled(elapsed, intrinsicPPM_ / 1e6)};
}

// Without this, a new rate would also apply to the time since the old anchor, and the wall would
// jump when the rate changes.
void VirtualClock::rebaseLocked() { anchor_ = readLocked(); }

base::Instant VirtualClock::Now() {
  std::lock_guard lock(mu_);
  const Reading r = readLocked();
  return base::Instant::WithMonotonic(r.wall, r.mono);
}

std::optional<base::Duration> VirtualClock::Awake() {
  // The base's own count, where it keeps one (a machine that suspends).
  if (const std::optional<base::Duration> awake = base_->Awake()) {
    std::lock_guard lock(mu_);
    return *awake - slept_;
  }
  std::lock_guard lock(mu_);
  return readLocked().mono - slept_;
}

void VirtualClock::Asleep(base::Duration d) {
  const bool own = !base_->Awake().has_value();
  std::lock_guard lock(mu_);
  // Kept in the unit of the count it is taken from: the base's own time where the base counts it,
  // else this clock's monotonic time, which runs at the intrinsic rate.
  slept_ += own ? scaled(d, intrinsicPPM_ / 1e6) : d;
}

bool VirtualClock::Sleep(base::Duration d, const base::Cancellation* cancel) {
  double e;
  {
    std::lock_guard lock(mu_);
    e = intrinsicPPM_ / 1e6;
  }
  // Converts to base time, since d - d·e/(1 + e) = d/(1 + e). With e = 0.25, a sleep of 1000 lasts
  // 800 on the base, in which this clock advances 1000. The lock is already released, so other
  // tasks can use the clock meanwhile; a rate change during the sleep does not alter its length.
  return base_->Sleep(scaled(d, -e / (1 + e)), cancel);
}

std::uint32_t VirtualClock::Increment() {
  std::lock_guard lock(mu_);
  return static_cast<std::uint32_t>(increment_ / kPreciseUnitsPer100ns);
}

// A waiting change is reported without checking whether its interrupt has come: either way it is
// the last value set.
std::uint32_t VirtualClock::Adjustment() {
  std::lock_guard lock(mu_);
  return static_cast<std::uint32_t>((pending_ ? pending_->adjustment : adjustment_) /
                                    kPreciseUnitsPer100ns);
}

bool VirtualClock::Disabled() {
  std::lock_guard lock(mu_);
  return pending_ ? pending_->disabled : disabled_;
}

// Takes all three values under one lock, so they belong together, which separate calls to the
// single getters would not ensure.
TimeAdjustment VirtualClock::State() {
  std::lock_guard lock(mu_);
  const std::uint64_t adjustment = pending_ ? pending_->adjustment : adjustment_;
  return {static_cast<std::uint32_t>(adjustment / kPreciseUnitsPer100ns),
          static_cast<std::uint32_t>(increment_ / kPreciseUnitsPer100ns),
          pending_ ? pending_->disabled : disabled_};
}

void VirtualClock::SetTimeAdjustment(std::uint32_t adjustment, bool disabled) {
  SetPreciseTimeAdjustment(std::uint64_t{adjustment} * kPreciseUnitsPer100ns, disabled);
}

void VirtualClock::SetIncrement(std::uint32_t increment) {
  std::lock_guard lock(mu_);
  rebaseLocked();
  // The adjustment keeps its value, so an enabled one now means another rate: 156250 against an
  // increment raised to 312500 halves the wall's speed.
  increment_ = std::uint64_t{increment} * kPreciseUnitsPer100ns;
}

PreciseTimeAdjustment VirtualClock::PreciseState() {
  std::lock_guard lock(mu_);
  if (pending_) return {pending_->adjustment, increment_, pending_->disabled};
  return {adjustment_, increment_, disabled_};
}

void VirtualClock::SetPreciseTimeAdjustment(std::uint64_t adjustment, bool disabled) {
  std::lock_guard lock(mu_);
  rebaseLocked();
  // Disabling ignores the value given; the system goes back to reporting
  // its nominal adjustment.
  const std::uint64_t value = disabled ? increment_ : adjustment;
  if (interruptPeriod_ > 0) {
    const base::Duration since = anchor_.base - origin_;
    // The first interrupt strictly after now, counted from the clock's creation. With a period of
    // 10 ms, a call at 25 ms waits for 30 ms, and one at exactly 20 ms also for 30 ms.
    const base::Instant next = origin_ + (since / interruptPeriod_ + 1) * interruptPeriod_;
    // Replaces a change still waiting, which then never takes effect; one already due was applied
    // by the rebase above.
    pending_ = Pending{value, disabled, next};
    return;
  }
  adjustment_ = value;
  disabled_ = disabled;
}

void VirtualClock::SetInterruptPeriod(base::Duration period) {
  std::lock_guard lock(mu_);
  rebaseLocked();
  interruptPeriod_ = period;
  // With no interrupts left to wait for, a waiting change takes effect now. Going from one
  // positive period to another leaves it at the instant already chosen.
  if (period <= 0 && pending_) {
    adjustment_ = pending_->adjustment;
    disabled_ = pending_->disabled;
    pending_.reset();
  }
}

double VirtualClock::IntrinsicPPM() {
  std::lock_guard lock(mu_);
  return intrinsicPPM_;
}

void VirtualClock::SetIntrinsicPPM(double ppm) {
  std::lock_guard lock(mu_);
  rebaseLocked();
  intrinsicPPM_ = ppm;
}

double VirtualClock::RatePPM() {
  std::lock_guard lock(mu_);
  settleLocked();
  return wallFractionLocked() * 1e6;
}

void VirtualClock::SetWall(base::Instant t) {
  std::lock_guard lock(mu_);
  rebaseLocked();
  // Only the wall is replaced, so the monotonic reading runs on. The rebase has put the anchor at
  // the present; otherwise the time since the old anchor would be added to t.
  anchor_.wall = t.UnixNanos();
}

void VirtualClock::StepWall(base::Duration d) {
  std::lock_guard lock(mu_);
  rebaseLocked();
  anchor_.wall += d;
}

base::Duration VirtualClock::Offset() {
  std::lock_guard lock(mu_);
  const Reading r = readLocked();
  // Both sides come from one reading of the base, so no time passes between them. A wall 3 s
  // behind gives +3 s.
  return r.base.UnixNanos() - r.wall;
}

base::Instant VirtualClock::TrueNow() { return base_->Now(); }

SimulatedSystem::SimulatedSystem(std::shared_ptr<VirtualClock> clock, SimulatedAPI api)
    : clock_(std::move(clock)), api_(api) {}

std::optional<base::Error> SimulatedSystem::failureLocked(Call c) {
  return failures_[static_cast<int>(c)];
}

base::Result<TimeAdjustment> SimulatedSystem::GetSystemTimeAdjustment() {
  std::lock_guard lock(mu_);
  noteLocked([] { return std::string("GetSystemTimeAdjustment"); });
  if (auto err = failureLocked(Call::GetSystemTimeAdjustment)) return *err;
  return clock_->State();
}

base::Status SimulatedSystem::SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) {
  std::lock_guard lock(mu_);
  noteLocked([&] {
    return base::Sprintf("SetSystemTimeAdjustment %u %d", adjustment, disabled ? 1 : 0);
  });
  if (auto err = failureLocked(Call::SetSystemTimeAdjustment)) return *err;
  // An ignored change is still logged and can still be made to fail.
  if (!ignoreAdjustments_) clock_->SetTimeAdjustment(adjustment, disabled);
  return base::Ok();
}

void SimulatedSystem::IgnoreAdjustments(bool on) {
  std::lock_guard lock(mu_);
  ignoreAdjustments_ = on;
}

base::Result<PreciseTimeAdjustment> SimulatedSystem::GetSystemTimeAdjustmentPrecise() {
  std::lock_guard lock(mu_);
  noteLocked([] { return std::string("GetSystemTimeAdjustmentPrecise"); });
  // Checked before the set failure, so a legacy system reports the missing entry point whatever
  // Fail was given.
  if (api_ != SimulatedAPI::Precise) return missingProc();
  if (auto err = failureLocked(Call::GetSystemTimeAdjustmentPrecise)) return *err;
  return clock_->PreciseState();
}

base::Status SimulatedSystem::SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) {
  std::lock_guard lock(mu_);
  noteLocked([&] {
    return base::Sprintf("SetSystemTimeAdjustmentPrecise %llu %d",
                         static_cast<unsigned long long>(adjustment), disabled ? 1 : 0);
  });
  if (api_ != SimulatedAPI::Precise) return missingProc();
  if (auto err = failureLocked(Call::SetSystemTimeAdjustmentPrecise)) return *err;
  if (!ignoreAdjustments_) clock_->SetPreciseTimeAdjustment(adjustment, disabled);
  return base::Ok();
}

base::Status SimulatedSystem::SetSystemTime(const SystemTime& utc) {
  std::lock_guard lock(mu_);
  noteLocked([&] {
    return base::Sprintf("SetSystemTime %04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", utc.wYear,
                         utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond,
                         utc.wMilliseconds, utc.wDayOfWeek);
  });
  if (auto err = failureLocked(Call::SetSystemTime)) return *err;
  base::CivilTime c;
  c.year = utc.wYear;
  c.month = utc.wMonth;
  c.day = utc.wDay;
  c.hour = utc.wHour;
  c.minute = utc.wMinute;
  c.second = utc.wSecond;
  c.nanosecond = utc.wMilliseconds * 1'000'000;
  const bool inRange = c.year >= 1601 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
                       c.hour < 24 && c.minute < 60 && c.second < 60 && utc.wMilliseconds < 1000;
  // The empty instant only fills the place for fields out of range: the test below stops at
  // inRange before converting it.
  const base::Instant t = inRange ? base::FromUTC(c) : base::Instant();
  // Fields that do not survive a round trip name no real day (31 April).
  if (!inRange || base::ToUTC(t).day != c.day) {
    return base::Error("The parameter is incorrect.", base::ErrorKind::Other, kInvalidParameter);
  }
  // Reached only after every check, so a refused time leaves the clock as it was. The day of the
  // week is logged but otherwise plays no part.
  clock_->SetWall(t);
  return base::Ok();
}

// Grants nothing that the other calls look at: setting the time works here without it.
base::Status SimulatedSystem::EnablePrivilege(const std::string& name) {
  std::lock_guard lock(mu_);
  noteLocked([&] { return "EnablePrivilege " + name; });
  if (auto err = failureLocked(Call::EnablePrivilege)) return *err;
  return base::Ok();
}

void SimulatedSystem::Fail(Call c, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failures_[static_cast<int>(c)] = std::move(err);
}

std::vector<std::string> SimulatedSystem::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void SimulatedSystem::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Turning it off keeps the calls already logged and spares later ones the formatting of their
// text.
void SimulatedSystem::KeepCalls(bool on) {
  std::lock_guard lock(mu_);
  keepCalls_ = on;
}

SimulatedAdjuster NewSimulatedAdjuster(std::shared_ptr<base::Clock> base, std::uint32_t increment,
                                       SimulatedAPI api) {
  SimulatedAdjuster s;
  s.clock = std::make_shared<VirtualClock>(std::move(base), increment);
  // The system and the adjuster must share this one clock, so that an adjustment made through the
  // system shows in the time the adjuster is given.
  s.system = std::make_shared<SimulatedSystem>(s.clock, api);
  s.adjuster = WindowsAdjuster::New(s.system, s.clock).value();
  return s;
}

}  // namespace horolin::clock
