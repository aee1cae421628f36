// What the run modes share: running the engine and the configuration summary.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/clock/adjuster.h"
#include "internal/config/config.h"
#include "internal/logging/logging.h"
#include "internal/power/power.h"
#include "internal/service/service.h"

namespace horolin::cmd {

inline constexpr const char* kVersion = "1-dev";

class ClockKeeper;

// Creates the engine on sys (the adjuster of this build's system clock and
// the clock it drives) and runs it until cancel has fired; the engine's
// error unchanged on failure.
// With a keeper, the clock is claimed first (keeper.h); a claim held by
// another process is the error, and no engine is made.
// With a hub, the system's resumes and network changes posted to it go to
// the engine while it runs.
base::Status runEngine(const clock::SystemAdjuster& sys, const base::Cancellation& cancel,
                       std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
                       ClockKeeper* keeper = nullptr, power::Hub* hub = nullptr);
// runEngine on sys, in the shape of the service's run function.
service::RunFunc engineRunner(clock::SystemAdjuster sys, std::shared_ptr<ClockKeeper> keeper = nullptr,
                              std::shared_ptr<power::Hub> hub = nullptr);

// Logs the settings the engine will use, one line per source.
void printConfigSummary(logging::Logger& log, const config::Config& cfg);

// One WARN for each setting of cfg that is read but does nothing in this
// build, or whose value cannot work as meant (config::Warnings).
void logConfigWarnings(logging::Logger& log, const config::Config& cfg);

}  // namespace horolin::cmd
