// The Windows Time service (W32Time) disciplines the same system clock as
// horolin; when both run, each undoes the other's corrections. At start
// horolin asks the Service Control Manager, read-only, whether W32Time is
// running and, if so, warns once in the log how to turn it off. A missing
// service or a query that fails gives no warning.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/logging/logging.h"

namespace horolin::service {

inline constexpr const char* kTimeServiceName = "W32Time";
inline constexpr const char* kTimeServiceWarning =
    "the Windows Time service (W32Time) is running: it and horolin would fight over the clock; "
    "turn it off with \"sc stop w32time\" and \"sc config w32time start= disabled\"";

// W32Time's current state as the manager reports it (1 stopped, 2 start
// pending, 4 running, ...), or 0 when it is not installed or the query
// failed. Always 0 where there is no Service Control Manager.
std::uint32_t queryTimeServiceState();

// Logs the warning when state, asked once, is running or about to be
// (start or continue pending).
void checkTimeService(logging::Logger& log, const std::function<std::uint32_t()>& state);

// checkTimeService with the platform's query.
void CheckTimeService(logging::Logger& log);

}  // namespace horolin::service
