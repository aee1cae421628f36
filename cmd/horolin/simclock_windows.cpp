// On Windows the daemon keeps the machine's clock: nothing to start off
// time, no true error to write.
#include "cmd/horolin/simclock.h"

namespace horolin::cmd {

void AddSimClockFlags(FlagSet&, SimClockFlags*) {}

base::Result<SimClockStart> ParseSimClock(const SimClockFlags&) { return SimClockStart{}; }

std::string TrueErrorLine(base::Instant, base::Duration) { return ""; }

base::Result<clock::SystemAdjuster> NewDaemonClock(const SimClockStart&, std::unique_ptr<TrueErrorFile>*) {
  return clock::NewSystemAdjuster();
}

}  // namespace horolin::cmd
