#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/process.h"

namespace horolin::base {

namespace {

// The boot time in seconds since the epoch (Linux: "btime" in /proc/stat).
long long bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The start time of process id, from /proc/ID/stat: its 22nd field counts
// clock ticks since boot. The second field (the command in parentheses)
// may hold spaces, so the fields are counted from its closing parenthesis.
std::int64_t startMillis(long long id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long long boot = bootTime();
  if (ticks == 0 || hz <= 0 || boot == 0) return 0;
  return boot * 1000 + static_cast<std::int64_t>(ticks) * 1000 / hz;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  const long long id = ::getpid();
  return ProcessIdentity{id, startMillis(id)};
}

bool ProcessRuns(const ProcessIdentity& p) {
  if (p.ID <= 0) return false;
  if (::kill(static_cast<pid_t>(p.ID), 0) != 0 && errno != EPERM) return false;
  if (p.StartUnixMillis == 0) return true;
  const std::int64_t now = startMillis(p.ID);
  if (now == 0) return true;
  return std::llabs(now - p.StartUnixMillis) < 1000;
}

}  // namespace horolin::base
