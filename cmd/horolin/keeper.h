// One clock keeper per system: a second horolin that would discipline the
// same clock refuses to start its engine. On Windows the claim is the named
// mutex "Global\horolin-clock" (the Global namespace, so that a service in
// session 0 and a console in a user's session see the same one), with the
// holder's process id and program beside it; natively, where each daemon
// drives a simulated clock of its own, it is an advisory lock on the file
// named as the configuration with ".lock" appended, so that daemons with
// different configurations (as the test suite runs them) never meet.
// A claim lasts until the process ends.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace horolin::cmd {

class ClockKeeper {
 public:
  // For the configuration at configPath (absolute); claims nothing yet.
  explicit ClockKeeper(std::string configPath);
  ~ClockKeeper();
  ClockKeeper(const ClockKeeper&) = delete;
  ClockKeeper& operator=(const ClockKeeper&) = delete;

  // Claims the clock for this process; once claimed, later calls succeed at
  // once. Fails with a message naming the other process when another
  // horolin holds the claim. When the claim cannot be set up at all (no
  // lock file can be created) it says so at WARN and succeeds: a keeper that
  // cannot be told apart is no reason to leave the clock alone.
  base::Status Claim(logging::Logger& log);

  // The lock file natively; empty on Windows.
  static std::string LockPath(const std::string& configPath);

 private:
  struct Held;
  const std::string configPath_;
  std::unique_ptr<Held> held_;
  bool claimed_ = false;
};

// The error of a claim held by another: holder is "process N (program)".
base::Error claimedBy(const std::string& holder);

}  // namespace horolin::cmd
