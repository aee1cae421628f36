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
#include "internal/service/service.h"

namespace horolin::cmd {

inline constexpr const char* kVersion = "1-dev";

// Creates the engine on sys (the adjuster of this build's system clock and
// the clock it drives) and runs it until cancel has fired; the engine's
// error unchanged on failure.
base::Status runEngine(const clock::SystemAdjuster& sys, const base::Cancellation& cancel,
                       std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log);
// runEngine on sys, in the shape of the service's run function.
service::RunFunc engineRunner(clock::SystemAdjuster sys);

// Logs the settings the engine will use, one line per source.
void printConfigSummary(logging::Logger& log, const config::Config& cfg);

}  // namespace horolin::cmd
