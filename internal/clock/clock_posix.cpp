// Off Windows the daemon disciplines a simulated clock over real elapsed
// time: it never touches the machine's clock. The model is a system with
// the precise calls, as horolin.exe finds on Windows 10 and later.
#include "internal/clock/adjuster.h"
#include "internal/clock/simulated.h"

namespace horolin::clock {

SystemAdjuster NewSystemAdjuster() {
  SimulatedAdjuster s =
      NewSimulatedAdjuster(base::SystemClock(), kDefaultIncrement, SimulatedAPI::Precise);
  s.system->KeepCalls(false);
  return {s.adjuster, s.clock};
}

}  // namespace horolin::clock
