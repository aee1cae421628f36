/*
 * Keeps the decision to warn apart from the query, which comes in as a function and runs once; a
 * failed query's 0 matches none of the warning states.
 */
#include "internal/service/timeservice.h"

#include "internal/service/handler.h"

namespace horolin::service {

namespace {
constexpr std::uint32_t kStateContinuePending = 5;
}  // namespace

void checkTimeService(logging::Logger& log, const std::function<std::uint32_t()>& state) {
  const std::uint32_t s = state();
  if (s == kStateRunning || s == kStateStartPending || s == kStateContinuePending) {
    log.Warnf("%s", kTimeServiceWarning);
  }
}

void CheckTimeService(logging::Logger& log) { checkTimeService(log, queryTimeServiceState); }

}  // namespace horolin::service
