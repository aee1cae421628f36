// What the run modes share: running the engine, the configuration summary
// and service mode's main flow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/logging/logging.h"

namespace horolin::cmd {

inline constexpr const char* kVersion = "1-dev";

// Creates the engine and runs it until cancel has fired; the engine's error
// unchanged on failure. Has the shape of the service's run function.
base::Status runEngine(const base::Cancellation& cancel, std::shared_ptr<const config::Config> cfg,
                       std::shared_ptr<logging::Logger> log);

// Logs the settings the engine will use, one line per source, and the NTS
// warning once when any source asks for NTS.
void printConfigSummary(logging::Logger& log, const config::Config& cfg);

bool hasNTS(const std::vector<config::Source>& sources);

// Runs the process as the Windows service; returns the exit code.
int runServiceMode(const std::string& configPath);

}  // namespace horolin::cmd
