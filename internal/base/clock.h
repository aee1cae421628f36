// The one clock source of the system. Every time read and every timed wait
// goes through a Clock, so that tests and simulations run in virtual time.
// SystemClock reads the machine's wall and monotonic clocks; ManualClock is
// moved by hand (or by its own sleepers, in auto-advance mode).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/cancel.h"
#include "internal/base/time.h"

namespace horolin::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time, with both readings.
  virtual Instant Now() = 0;
  // Sleeps for d; returns false early when cancel (if any) fires.
  virtual bool Sleep(Duration d, const Cancellation* cancel) = 0;
  // The time the machine has spent awake, from some fixed origin: unlike
  // the monotonic reading it stands still while the machine sleeps or its
  // virtual machine is paused (Windows: the unbiased interrupt time).
  // Nothing where the clock has no such counter; its monotonic reading
  // then stands in for it.
  virtual std::optional<Duration> Awake() { return std::nullopt; }
};

// The process-wide clock of the machine. Stateless; safe from any thread.
std::shared_ptr<Clock> SystemClock();

class ManualClock final : public Clock {
 public:
  // Starts at the given wall time; the monotonic reading starts at 1 s.
  explicit ManualClock(Instant start = Instant::FromUnixNanos(1700000000 * Second));

  Instant Now() override;
  bool Sleep(Duration d, const Cancellation* cancel) override;

  // Moves both readings forward and wakes sleepers whose time has come.
  void Advance(Duration d);
  // Moves the wall reading only, as a clock step does.
  void StepWall(Duration d);
  // When on, Sleep advances the clock itself instead of waiting, so that a
  // single-threaded simulation runs at full speed.
  void SetAutoAdvance(bool on);
  // Number of tasks blocked in Sleep right now.
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t wall_;
  std::int64_t mono_;
  bool autoAdvance_ = false;
  int sleepers_ = 0;
};

}  // namespace horolin::base
