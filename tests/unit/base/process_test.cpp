#include "internal/base/process.h"

#include <gtest/gtest.h>

#include <chrono>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace horolin::base {
namespace {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Process, TheCurrentProcessRunsUnderItsOwnIdentityOnly) {
  const ProcessIdentity self = CurrentProcess();
  ASSERT_GT(self.ID, 0);
  ASSERT_NE(self.StartUnixMillis, 0);
  // Started before now, and not long before: a test binary lives minutes.
  EXPECT_LE(self.StartUnixMillis, nowMillis() + 1000);
  EXPECT_GT(self.StartUnixMillis, nowMillis() - 24LL * 3600 * 1000);
  EXPECT_TRUE(ProcessRuns(self));
  EXPECT_TRUE(ProcessRuns({self.ID, 0})) << "no start time: the id alone";
  // The same id with another start: a process that reused the id.
  EXPECT_FALSE(ProcessRuns({self.ID, self.StartUnixMillis - 5000}));
  EXPECT_FALSE(ProcessRuns({0, 0}));
}

#ifndef _WIN32
TEST(Process, AProcessThatEndedDoesNotRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessRuns({child, 0}));
}
#endif

}  // namespace
}  // namespace horolin::base
