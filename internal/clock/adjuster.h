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
// the simulated model in simulated.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::clock {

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
  // Slews towards offset at a rate of at most maxRate ppm (500 when not positive).
  virtual base::Status Slew(base::Duration offset, double maxRate) = 0;
  // Sets the clock to its current time plus offset.
  virtual base::Status Step(base::Duration offset) = 0;
  // Requests a hardware-clock sync.
  virtual base::Status SyncRTC() = 0;
};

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
  base::Status Slew(base::Duration offset, double maxRate) override;
  base::Status Step(base::Duration offset) override;
  base::Status SyncRTC() override;

  // Thin calls into the system, one each.
  base::Result<TimeAdjustment> getSystemTimeAdjustment();
  base::Status setSystemTimeAdjustment(std::uint32_t adjustment, bool disabled);
  base::Status enablePrivilege(const std::string& name);

  // What New read: the adjustment value (not the increment) and the flag.
  // Kept for inspection only; nothing is restored from them.
  std::uint32_t OrigIncrement() const { return origIncrement; }
  bool OrigDisabled() const { return origDisabled; }

 private:
  std::shared_ptr<SystemTimeAPI> sys_;
  std::shared_ptr<base::Clock> clock_;
  std::uint32_t origIncrement = 0;
  bool origDisabled = false;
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
