// The service's handler: its whole life under the Service Control Manager,
// from reporting "starting" to reporting "stopped". It is portable: control
// requests come in on one queue, status reports go out on another (both
// unbuffered, so each report waits until the dispatcher has taken it), and
// events go to an EventLog that the platform supplies. The numeric values
// below are the Service Control Manager's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/logging/logging.h"
#include "internal/power/power.h"
#include "internal/service/queue.h"
#include "internal/service/service.h"

namespace horolin::service {

// Service states and accepted controls.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;

// Control codes the handler acts on.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
// EventType: the power-broadcast code (power::ResumeText).
inline constexpr std::uint32_t kControlPowerEvent = 13;

// Event types and the source name.
inline constexpr std::uint16_t kEventError = 1;
inline constexpr std::uint16_t kEventWarning = 2;
inline constexpr std::uint16_t kEventInformation = 4;
// The event ID of "cannot write log file ..." and of its recovery.
inline constexpr std::uint32_t kEventLogFile = 4;
// The event ID of "unsafe permissions: ...", and the service-specific exit
// code of a start refused for that reason.
inline constexpr std::uint32_t kEventUnsafePermissions = 5;
inline constexpr std::uint32_t kExitUnsafePermissions = 5;
// The event IDs of the clock's health: not synchronised for 10 minutes, a
// source unreachable for an hour, synchronised again.
inline constexpr std::uint32_t kEventNotSynchronised = 10;
inline constexpr std::uint32_t kEventSourceUnreachable = 11;
inline constexpr std::uint32_t kEventSynchronisedAgain = 12;
inline constexpr const char* kServiceName = "horolin";

struct ServiceStatus {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ControlRequest {
  std::uint32_t Cmd = 0;
  std::uint32_t EventType = 0;
  std::uintptr_t EventData = 0;
  ServiceStatus CurrentStatus;
};

// The exit result: (false, 0) for a normal stop, (true, 1) for a failure.
struct ExitResult {
  bool ServiceSpecific = false;
  std::uint32_t Code = 0;

  friend bool operator==(const ExitResult&, const ExitResult&) = default;
};

// An open event source. Closed when destroyed; a failed write is ignored.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Report(std::uint16_t type, std::uint32_t eventID, const std::string& message) = 0;
};

// Opens the named event source; nullptr when it cannot be opened.
using EventLogOpener = std::function<std::unique_ptr<EventLog>(const std::string& source)>;

struct ntpService {
  std::string configPath;
  std::shared_ptr<logging::Logger> log;
  RunFunc run;

  // Where events go (no events when empty) and the clock of the 10-second
  // wait for the engine to stop.
  EventLogOpener openEventLog;
  // Checks who may write what the service runs from (permissions.h): the
  // refusal, or the paths the system keeps no security for. None: no check.
  std::function<base::Result<std::vector<std::string>>(const config::Config&)> checkPermissions;
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  // Where the resumes the manager tells of go; with it the running service
  // accepts power events, without it none.
  std::shared_ptr<power::Hub> power;

  // Runs the service until it stops; args (the start arguments) are unused.
  ExitResult Execute(const std::vector<std::string>& args, Queue<ControlRequest>& requests,
                     Queue<ServiceStatus>& statuses);
};

}  // namespace horolin::service
