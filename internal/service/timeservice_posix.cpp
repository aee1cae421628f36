/*
 * Answers 0 without asking anything, so checkTimeService stays silent here.
 */
#include "internal/service/timeservice.h"

namespace horolin::service {

std::uint32_t queryTimeServiceState() { return 0; }

}  // namespace horolin::service
