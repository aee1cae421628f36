// Off Windows the daemon disciplines a simulated clock over real elapsed
// time: it never touches the machine's clock.
#include "internal/clock/adjuster.h"
#include "internal/clock/simulated.h"

namespace horolin::clock {

SystemAdjuster NewSystemAdjuster() {
  SimulatedAdjuster s = NewSimulatedAdjuster(base::SystemClock());
  s.system->KeepCalls(false);
  return {s.adjuster, s.clock};
}

}  // namespace horolin::clock
