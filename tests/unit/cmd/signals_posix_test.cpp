/*
 * Runs the console program inside the test process with a lambda as its engine, which sends
 * signals to that very process. The first signal must cancel the engine's wait, two more arrive
 * while it stops, and the captured log is then searched for the shutdown line.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/capture.h"

#include <chrono>
#include <string>
#include <thread>

#include "cmd/horolin/app.h"
#include "internal/base/io.h"
#include "tests/support/testdir.h"

namespace horolin::cmd {
namespace {

using Capture = test::CaptureWriter;

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // Searching again from p + 1 finds overlapping matches too.
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The first signal stops the engine; more signals while it stops are caught
// and do not end the process (this test would die with them).
TEST(ConsoleSignals, LaterSignalsWhileStoppingAreCaught) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "c.cfg");
  ASSERT_TRUE(base::WriteFile(path, "server 127.0.0.77\n"));
  for (int first : {SIGINT, SIGTERM}) {
    auto out = std::make_shared<Capture>();
    const int rc = runConsole(path, out,
                              [&](const base::Cancellation& cancel, std::shared_ptr<const config::Config>,
                                  std::shared_ptr<logging::Logger>) -> base::Status {
                                kill(getpid(), first);
                                // Returns once the first signal has become a cancellation, so the
                                // next two surely arrive during shutdown.
                                cancel.Wait();
                                kill(getpid(), SIGINT);
                                kill(getpid(), SIGTERM);
                                // Gives the late signals time to be handled before the engine
                                // returns.
                                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                return base::Ok();
                              });
    EXPECT_EQ(rc, 0);
    const std::string text = out->Text();
    const std::string want = first == SIGINT ? "[INFO] received signal interrupt, shutting down\n"
                                             : "[INFO] received signal terminated, shutting down\n";
    // One line in all, so the later signals must not be logged.
    EXPECT_EQ(count(text, "received signal"), 1u) << text;
    EXPECT_EQ(count(text, want), 1u) << text;
  }
}

}  // namespace
}  // namespace horolin::cmd
