// Service mode of the command line, and the report of a service that could
// not run: a line in "horolin-service-error.log" beside the configuration
// (the log file may never have been opened) and the same message on the
// logger.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/service/service.h"

namespace horolin::service {

void fallbackLog(logging::Logger& log, const std::string& configPath, const char* fmt, ...)
    HOROLIN_PRINTF(3, 4);
// The same with the message built, stamped with clock's local time.
void fallbackLogMessage(logging::Logger& log, const std::string& configPath, base::Clock& clock,
                        const std::string& message);

// Runs the process as the service with run as its engine (the resumes the
// manager tells of go to power, when given); on failure reports "service
// run error: %v" through fallbackLog. Returns the exit code.
int ServiceMode(const std::string& configPath, std::shared_ptr<logging::Logger> log, RunFunc run,
                std::shared_ptr<power::Hub> power = nullptr);

}  // namespace horolin::service
