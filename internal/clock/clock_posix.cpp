// Off Windows the daemon disciplines a simulated clock over real elapsed
// time: it never touches the machine's clock. The model is a system with
// the precise calls, as horolin.exe finds on Windows 10 and later. Its
// time runs on while the machine is suspended (the boot-time clock), its
// count of time awake does not (the monotonic clock): after a suspend the
// model has been set on as Windows sets its clock at resume.
#include <time.h>

#include "internal/clock/adjuster.h"
#include "internal/clock/simulated.h"

namespace horolin::clock {

namespace {

std::int64_t nanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * base::Second + ts.tv_nsec;
}

// Its monotonic reading is the monotonic clock's until the machine
// suspends, and from then on ahead of it by the time suspended.
class BootClock final : public base::Clock {
 public:
  base::Instant Now() override {
    return base::Instant::WithMonotonic(nanos(CLOCK_REALTIME), nanos(CLOCK_BOOTTIME) - suspendedBefore_);
  }
  bool Sleep(base::Duration d, const base::Cancellation* cancel) override {
    return base::SystemClock()->Sleep(d, cancel);
  }
  std::optional<base::Duration> Awake() override { return nanos(CLOCK_MONOTONIC); }

 private:
  const base::Duration suspendedBefore_ = nanos(CLOCK_BOOTTIME) - nanos(CLOCK_MONOTONIC);
};

}  // namespace

SystemAdjuster NewSystemAdjuster() {
  SimulatedAdjuster s =
      NewSimulatedAdjuster(std::make_shared<BootClock>(), kDefaultIncrement, SimulatedAPI::Precise);
  s.system->KeepCalls(false);
  return {s.adjuster, s.clock};
}

}  // namespace horolin::clock
