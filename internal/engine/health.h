// What an administrator should hear of without reading the log, read off
// the status report of each status tick: the clock not synchronised for 10
// minutes (counted from the start, or from when it last was), a source
// unreachable for an hour, and the clock synchronised again after the first
// of these was told. Each kind is told at most once an hour; a report of a
// stopped engine tells nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/engine/status.h"
#include "internal/logging/logging.h"

namespace horolin::engine {

inline constexpr base::Duration kHealthUnsyncedAfter = 10 * base::Minute;
inline constexpr base::Duration kHealthUnreachableAfter = base::Hour;
inline constexpr base::Duration kHealthRepeatAfter = base::Hour;

struct HealthNotice {
  logging::Notice kind;
  std::string message;
};

class HealthWatch {
 public:
  std::vector<HealthNotice> Observe(const StatusReport& r, base::Instant now);

 private:
  bool mayTell(logging::Notice kind, base::Instant now);

  base::Instant unsyncedSince_;  // zero while synchronised
  bool toldUnsynced_ = false;
  std::map<std::string, base::Instant> unreachableSince_;  // by name and address
  std::map<std::string, bool> toldUnreachable_;
  std::map<logging::Notice, base::Instant> lastTold_;
};

}  // namespace horolin::engine
