// The engine's one handle on the system clock.
//
// An offset is how far the system clock is behind true time: a positive
// offset means the clock must move forward or run faster. Rates and
// frequency corrections are in parts per million of the nominal rate,
// positive meaning faster.
//
// The clock is driven through the system's periodic time adjustment: every
// time increment (the clock-interrupt period, in 100 ns units) the system
// adds the time adjustment (also 100 ns units) to the time of day. An
// adjustment of increment × (1 + r/10^6) makes the clock run r ppm fast;
// when adjustment is disabled the clock runs at its normal rate.
//
// WindowsAdjuster holds the arithmetic and talks to the system only through
// SystemTimeAPI, so that it runs unchanged over the real Win32 calls or over
// the simulated model in simulated.h. Where the system has the precise calls
// (64-bit values in a finer unit) it uses those, else the legacy ones.
//
// One write of SetFrequencyPPM, SetRatePPM or Slew computes its value as
// base + trunc(base × rate/10^6) from the increment in force. A legacy unit
// is 6.4 ppm at increment 156250, so the adjuster then keeps what the clock
// is owed (the wish minus what was written, over time) and Maintain moves
// the value between its two neighbours to pay it: the requested frequency
// holds on average. A slew rides on top of the frequency correction; what
// it owes is paid the same way, at no more than the slew's rate, so it ends
// when its offset has been removed. A step lands on its target to within a
// few microseconds: it waits (at most 1 ms) until the target's
// sub-millisecond part is zero, since SYSTEMTIME holds whole milliseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::clock {

// The largest rate SetRatePPM applies: 10 %. A second of the clock then
// lasts between 0.9 and 1.1 s, so it never stands still or runs backwards
// and timers set against it stay within 10 % of their length. A value
// written is then within 10 % of the increment (Slew's bound is 15 %), so
// never zero or below; where a legacy 32-bit value could not hold it, the
// rate stops at the largest that fits.
// The largest frequency correction, and slew rate, of SetFrequencyPPM and Slew.
inline constexpr double kMaxFrequencyPPM = 500;
inline constexpr double kMaxRatePPM = 100'000;

class Adjuster {
 public:
  virtual ~Adjuster() = default;

  // The frequency correction the current time adjustment implies (0 when
  // adjustment is disabled).
  virtual base::Result<double> GetFrequencyPPM() = 0;
  // The time of the clock this adjuster drives.
  virtual base::Instant Now() = 0;
  // Trims the running frequency by ppm, clamped to ±500.
  virtual base::Status SetFrequencyPPM(double ppm) = 0;
  // Runs the clock ppm fast (slow when negative) from now on, as
  // SetFrequencyPPM does, but clamped to ±limitPPM instead of ±500: for a
  // discipline that adds a phase rate of its own to the frequency
  // correction. A limit that is not positive means 500, one above
  // kMaxRatePPM means kMaxRatePPM. Without a wider range an adjuster
  // applies SetFrequencyPPM's ±500.
  virtual base::Status SetRatePPM(double ppm, double limitPPM) {
    (void)limitPPM;
    return SetFrequencyPPM(ppm);
  }
  // Slews towards offset at a rate of at most maxRate ppm (500 when not positive).
  virtual base::Status Slew(base::Duration offset, double maxRate) = 0;
  // Sets the clock to its current time plus offset.
  virtual base::Status Step(base::Duration offset) = 0;
  // Requests a hardware-clock sync.
  virtual base::Status SyncRTC() = 0;
  // Called about once every period: keeps the frequency correction right on
  // average where one adjustment unit is coarser than the correction, and
  // carries a slew to its end. Nothing to do for an adjuster without either.
  virtual base::Status Maintain(base::Duration period) {
    (void)period;
    return base::Ok();
  }
  // When Maintain, called every period from its last call on and by
  // nothing else, would next write the clock; the zero Instant when it
  // would not within kMaintainHorizon periods. A caller that sleeps between
  // its calls wakes then and loses nothing by skipping the calls between.
  // A caller with a grid of its own passes the next call's instant as
  // first (the calls then follow every period from it); the zero Instant
  // for a period after the last call.
  virtual base::Instant MaintainDue(base::Duration period, base::Instant first) {
    (void)period;
    (void)first;
    return base::Instant();
  }
  // The rate, in ppm of the nominal, that this adjuster's last write put
  // in force, without asking the system; 0 when it has none in force.
  virtual double WrittenRatePPM() { return 0; }
  // Whether the system still holds the time adjustment this adjuster wrote
  // last (true before it has written one). A system can report success and
  // keep its own (another time service that owns the clock, a virtual
  // machine's host; Wine never changes it): this read-back tells.
  virtual base::Result<bool> AdjustmentHeld() { return true; }
};

// How far ahead MaintainDue looks, in periods.
inline constexpr int kMaintainHorizon = 64;

// The values GetSystemTimeAdjustment reports, in 100 ns units.
struct TimeAdjustment {
  std::uint32_t adjustment = 0;
  std::uint32_t increment = 0;
  bool disabled = false;
};

// The values GetSystemTimeAdjustmentPrecise reports: 64-bit, in a unit finer
// than 100 ns. The clock runs at adjustment/increment of its nominal rate.
struct PreciseTimeAdjustment {
  std::uint64_t adjustment = 0;
  std::uint64_t increment = 0;
  bool disabled = false;
};

// The fields of a Win32 SYSTEMTIME (UTC when passed to SetSystemTime).
struct SystemTime {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;  // 1-12
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;

  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// The system calls behind WindowsAdjuster. Each failure is the system's
// error for the call: its text is the system's message for the error code.
class SystemTimeAPI {
 public:
  virtual ~SystemTimeAPI() = default;
  virtual base::Result<TimeAdjustment> GetSystemTimeAdjustment() = 0;
  virtual base::Status SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) = 0;
  virtual base::Status SetSystemTime(const SystemTime& utc) = 0;
  // The precise calls of newer systems (Windows 10 and Server 2016 on).
  // Where the system lacks them both fail with ErrorKind::NotExist.
  virtual base::Result<PreciseTimeAdjustment> GetSystemTimeAdjustmentPrecise() = 0;
  virtual base::Status SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) = 0;
  // Enables the named privilege in the process token.
  virtual base::Status EnablePrivilege(const std::string& name) = 0;
};

base::Duration absDuration(base::Duration d);
double minFloat(double a, double b);
double maxFloat(double a, double b);

// The rate in ppm that Slew applies for offset and maxRate: the rate that
// would remove the offset in 10 s, within ±maxRate (500 when maxRate is not
// positive or above 500), and within ±50 for an offset under 5 ms.
double SlewRatePPM(base::Duration offset, double maxRate);

class WindowsAdjuster final : public Adjuster {
 public:
  // Reads the time adjustment once and remembers it; a failed read leaves
  // the remembered values zero and false. The error is always empty.
  // clock is the clock that sys sets: the source of Now and of Step's target.
  static base::Result<std::shared_ptr<WindowsAdjuster>> New(std::shared_ptr<SystemTimeAPI> sys,
                                                            std::shared_ptr<base::Clock> clock);

  WindowsAdjuster(std::shared_ptr<SystemTimeAPI> sys, std::shared_ptr<base::Clock> clock);

  base::Result<double> GetFrequencyPPM() override;
  base::Instant Now() override;
  base::Status SetFrequencyPPM(double ppm) override;
  base::Status SetRatePPM(double ppm, double limitPPM) override;
  base::Status Slew(base::Duration offset, double maxRate) override;
  base::Status Step(base::Duration offset) override;
  base::Status SyncRTC() override;
  base::Status Maintain(base::Duration period) override;
  base::Instant MaintainDue(base::Duration period, base::Instant first) override;
  double WrittenRatePPM() override;
  base::Result<bool> AdjustmentHeld() override;

  // Whether the system offers the precise calls; looked up once, by New.
  bool Precise() const { return precise_; }

  // Thin calls into the system, one each.
  base::Result<TimeAdjustment> getSystemTimeAdjustment();
  base::Status setSystemTimeAdjustment(std::uint32_t adjustment, bool disabled);
  base::Status enablePrivilege(const std::string& name);

  // What New read: the adjustment value (not the increment) and the flag.
  // Kept for inspection only; nothing is restored from them.
  std::uint32_t OrigIncrement() const { return origIncrement; }
  bool OrigDisabled() const { return origDisabled; }

 private:
  // The adjustment in the unit of the calls in use.
  struct Adjustment {
    std::uint64_t adjustment = 0;
    std::uint64_t increment = 0;
    bool disabled = false;
  };
  base::Result<Adjustment> readLocked();
  base::Status writeLocked(std::uint64_t value, bool disabled);
  base::Status setFrequencyLocked(double ppm);
  // setFrequencyLocked within ±limit (at most kMaxRatePPM). keepOwed: what
  // the rounding of the value in force still owes the clock stays owed
  // (none while a slew is in force, whose offset the new rate replaces).
  base::Status setRateLocked(double ppm, double limit, bool keepOwed = false);
  // Moves the plan's books up to now.
  void accrueLocked(base::Instant now);
  // The value Maintain writes with the books at owed and slewUnits.
  std::int64_t maintainValueLocked(double owed, double slewUnits, double p) const;

  std::shared_ptr<SystemTimeAPI> sys_;
  std::shared_ptr<base::Clock> clock_;
  std::uint32_t origIncrement = 0;
  bool origDisabled = false;
  bool precise_ = false;

  // Serialises the operations: each reads the system and then writes it.
  std::mutex mu_;
  // What this adjuster has put in force, in the unit of the calls in use.
  struct Plan {
    bool active = false;      // a value written here is in force
    std::int64_t base = 0;    // the increment the values are relative to
    double freqPPM = 0;       // the frequency correction asked for (clamped)
    double wish = 0;          // base × (1 + freqPPM/10^6), unrounded
    std::int64_t written = 0; // the value in force
    base::Instant since;      // when the books were last moved (monotonic)
    double owed = 0;          // value units × seconds still owed to the clock
    double slewUnits = 0;     // while a slew is in force: its largest excursion
  } plan_;
  // The last value written (in the unit of the calls in use) and its flag.
  std::optional<std::pair<std::uint64_t, bool>> lastWrite_;
};

// The adjuster of this build's system clock, with the clock it drives: on
// Windows the real system time functions and base::SystemClock(); elsewhere
// the simulated model over real elapsed time, so that a native build never
// touches the machine's clock.
struct SystemAdjuster {
  std::shared_ptr<Adjuster> adjuster;
  std::shared_ptr<base::Clock> clock;
};
SystemAdjuster NewSystemAdjuster();

}  // namespace horolin::clock
