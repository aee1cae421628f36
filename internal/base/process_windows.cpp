/*
 * Pairs a process id with its creation time, so that a later check can tell the process from
 * another that got the same id.
 */
#include <windows.h>

#include <cstdlib>

#include "internal/base/process.h"

namespace horolin::base {

namespace {

// FILETIME counts 100 ns since 1601-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

std::int64_t creationMillis(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  const std::int64_t t = (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return t > kFileTimeUnixEpoch ? (t - kFileTimeUnixEpoch) / 10000 : 0;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  return ProcessIdentity{static_cast<std::int64_t>(GetCurrentProcessId()),
                         creationMillis(GetCurrentProcess())};
}

bool ProcessRuns(const ProcessIdentity& p) {
  if (p.ID <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.ID));
  // Access denied still means that a process with this id exists; its start time then goes
  // unchecked.
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool runs = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  if (runs && p.StartUnixMillis != 0) {
    const std::int64_t start = creationMillis(h);
    // An unreadable start time (0) counts as a match; otherwise a gap of 1000 ms or more marks a
    // different process under the same id.
    runs = start == 0 || std::llabs(start - p.StartUnixMillis) < 1000;
  }
  CloseHandle(h);
  return runs;
}

}  // namespace horolin::base
