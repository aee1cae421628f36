// A simulated system clock with the Windows time-adjustment model, for
// tests, simulations and the native build.
//
// VirtualClock is a base::Clock whose wall reading runs, against a base
// clock that stands for true time, at the rate the adjustment implies:
// adjustment/increment times (1 + intrinsic/10^6), or (1 + intrinsic/10^6)
// when adjustment is disabled (or the increment is zero). Its monotonic
// reading runs at the intrinsic rate and is never stepped, like an
// oscillator-driven counter. Offset() uses the engine's sign: true time
// minus the virtual wall, positive when the virtual clock is behind.
//
// Internally the adjustment and increment are kept in the precise calls'
// unit, kPreciseUnitsPer100ns to a 100 ns unit; the legacy calls see them
// truncated to whole 100 ns units.
//
// A change of the adjustment takes effect at once unless an interrupt
// period is set: then, as on Windows, at the next clock interrupt, the
// interrupts falling every period of the base clock from the clock's
// creation. The state reads back the value set at once.
//
// SimulatedSystem is the SystemTimeAPI over a VirtualClock, with the legacy
// calls only or with the precise ones too. It logs every call and can be
// told to fail any call, so that callers' error paths can be exercised. Both
// are safe to use from several tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/clock/adjuster.h"

namespace horolin::clock {

// The clock-interrupt period of a typical Windows system: 15.625 ms.
inline constexpr std::uint32_t kDefaultIncrement = 156250;
// The model's precise unit: a thousandth of 100 ns.
inline constexpr std::uint64_t kPreciseUnitsPer100ns = 1000;

// Which time-adjustment calls a simulated system offers.
enum class SimulatedAPI {
  Legacy,   // GetSystemTimeAdjustment and SetSystemTimeAdjustment only
  Precise,  // the precise calls as well
};

class VirtualClock final : public base::Clock {
 public:
  // Starts on the base clock's wall time, adjustment disabled, with the
  // adjustment value equal to the increment.
  explicit VirtualClock(std::shared_ptr<base::Clock> base,
                        std::uint32_t increment = kDefaultIncrement);

  base::Instant Now() override;
  // Sleeps d of this clock's monotonic time on the base clock.
  bool Sleep(base::Duration d, const base::Cancellation* cancel) override;
  // The base clock's count of time awake, or where it keeps none this
  // clock's monotonic reading, less the time the machine slept (Asleep).
  std::optional<base::Duration> Awake() override;
  // The machine slept through the last d of the base clock's time: the
  // awake count stands still for it, the monotonic reading does not.
  void Asleep(base::Duration d);

  std::uint32_t Increment();
  std::uint32_t Adjustment();
  bool Disabled();
  TimeAdjustment State();
  void SetTimeAdjustment(std::uint32_t adjustment, bool disabled);
  void SetIncrement(std::uint32_t increment);
  PreciseTimeAdjustment PreciseState();
  void SetPreciseTimeAdjustment(std::uint64_t adjustment, bool disabled);

  // Zero: adjustment changes take effect at once (the start).
  void SetInterruptPeriod(base::Duration period);

  double IntrinsicPPM();
  void SetIntrinsicPPM(double ppm);
  // How fast the wall reading runs against true time now, in ppm.
  double RatePPM();

  void SetWall(base::Instant t);
  void StepWall(base::Duration d);
  // True time minus the virtual wall.
  base::Duration Offset();
  // The base clock's reading.
  base::Instant TrueNow();

 private:
  struct Reading {
    base::Instant base;
    std::int64_t wall;
    std::int64_t mono;
  };
  Reading readLocked();
  // Starts a new segment at the current reading, before a rate change.
  void rebaseLocked();
  double wallFractionLocked() const;
  // Applies an adjustment change whose interrupt has come.
  void settleLocked();

  std::mutex mu_;
  const std::shared_ptr<base::Clock> base_;
  std::uint64_t increment_;   // precise units
  std::uint64_t adjustment_;  // precise units
  bool disabled_ = true;
  double intrinsicPPM_ = 0;
  Reading anchor_;
  const base::Instant origin_;  // the base clock at creation: the interrupts' phase
  base::Duration interruptPeriod_ = 0;
  // An adjustment change waiting for its interrupt.
  struct Pending {
    std::uint64_t adjustment;
    bool disabled;
    base::Instant at;
  };
  std::optional<Pending> pending_;
  base::Duration slept_ = 0;  // of the monotonic reading
};

class SimulatedSystem final : public SystemTimeAPI {
 public:
  enum class Call {
    GetSystemTimeAdjustment,
    SetSystemTimeAdjustment,
    SetSystemTime,
    EnablePrivilege,
    GetSystemTimeAdjustmentPrecise,
    SetSystemTimeAdjustmentPrecise,
  };

  explicit SimulatedSystem(std::shared_ptr<VirtualClock> clock,
                           SimulatedAPI api = SimulatedAPI::Legacy);

  base::Result<TimeAdjustment> GetSystemTimeAdjustment() override;
  base::Status SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) override;
  // On a legacy system both fail with NotExist, as a missing entry point.
  base::Result<PreciseTimeAdjustment> GetSystemTimeAdjustmentPrecise() override;
  base::Status SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) override;
  // Fails with the system's "parameter is incorrect" for fields out of range.
  base::Status SetSystemTime(const SystemTime& utc) override;
  base::Status EnablePrivilege(const std::string& name) override;

  // Every later call of c fails with err and changes nothing; nullopt clears.
  void Fail(Call c, std::optional<base::Error> err);
  // While on, both calls that set the time adjustment report success and
  // change nothing, as on a system where another program owns the clock
  // (and as Wine's do).
  void IgnoreAdjustments(bool on);
  // The calls so far, in order, failed ones too, as text such as
  // "SetSystemTimeAdjustment 156257 0" or "SetSystemTime 2024-02-29 00:00:01.250 dow 0".
  std::vector<std::string> Calls();
  void ClearCalls();
  // Whether later calls are added to Calls (on from the start). A daemon
  // that runs on the model for good turns it off: nobody reads its calls,
  // and a list that only grows would take ever more memory.
  void KeepCalls(bool on);

  const std::shared_ptr<VirtualClock>& Clock() const { return clock_; }

 private:
  std::optional<base::Error> failureLocked(Call c);
  // Adds the text that make() returns to the calls, when they are kept.
  template <typename Make>
  void noteLocked(Make make) {
    if (keepCalls_) calls_.push_back(make());
  }

  std::mutex mu_;
  const std::shared_ptr<VirtualClock> clock_;
  const SimulatedAPI api_;
  std::optional<base::Error> failures_[6];
  std::vector<std::string> calls_;
  bool keepCalls_ = true;
  bool ignoreAdjustments_ = false;
};

// A WindowsAdjuster over a new simulated system on base.
struct SimulatedAdjuster {
  std::shared_ptr<WindowsAdjuster> adjuster;
  std::shared_ptr<SimulatedSystem> system;
  std::shared_ptr<VirtualClock> clock;
};
SimulatedAdjuster NewSimulatedAdjuster(std::shared_ptr<base::Clock> base,
                                       std::uint32_t increment = kDefaultIncrement,
                                       SimulatedAPI api = SimulatedAPI::Legacy);

}  // namespace horolin::clock
