// Who this process is, in terms another process can check later: its id
// and the system's record of when it started. An id alone may have been
// given to a new process since; together with the start time it names one
// process only.
#pragma once

#include <cstdint>

namespace horolin::base {

struct ProcessIdentity {
  std::int64_t ID = 0;
  // When the system created the process, in milliseconds since the Unix
  // epoch; 0 when the system would not tell.
  std::int64_t StartUnixMillis = 0;
};

ProcessIdentity CurrentProcess();

// Whether the process p names still runs: a live process of that id whose
// start time is p's within a second (0 on either side: the id alone).
bool ProcessRuns(const ProcessIdentity& p);

}  // namespace horolin::base
