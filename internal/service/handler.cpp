#include "internal/service/handler.h"

#include <thread>

#include "internal/base/io.h"
#include "internal/config/config.h"

namespace horolin::service {

namespace {

constexpr ServiceStatus kStarting{kStateStartPending, 0, 0, 0};
constexpr ServiceStatus kRunning{kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0};
constexpr ServiceStatus kStopping{kStateStopPending, 0, 0, 0};
constexpr ServiceStatus kStopped{kStateStopped, 0, 0, 0};

constexpr ExitResult kNormalStop{false, 0};
constexpr ExitResult kFailure{true, 1};

constexpr base::Duration kStopWait = 10 * base::Second;

// Cancels the engine's signal on every way out; declared after the event
// log so that the signal is cancelled before the source is closed.
struct CancelOnExit {
  base::Cancellation signal;
  ~CancelOnExit() { signal.Cancel(); }
};

// Takes the logger's trouble hook away on every way out, before the event
// source it writes to is closed: the engine may go on logging after that.
struct UnhookOnExit {
  std::shared_ptr<logging::Logger> log;
  ~UnhookOnExit() {
    log->SetTroubleHook(nullptr);
    log->SetNoticeHook(nullptr);
  }
};

}  // namespace

ExitResult ntpService::Execute(const std::vector<std::string>& /*args*/,
                               Queue<ControlRequest>& requests, Queue<ServiceStatus>& statuses) {
  statuses.Send(kStarting);

  std::unique_ptr<EventLog> events = openEventLog ? openEventLog(kServiceName) : nullptr;
  auto event = [&](std::uint16_t type, std::uint32_t id, const std::string& msg) {
    if (events) events->Report(type, id, msg);
  };
  event(kEventInformation, 1, "horolin service starting");

  auto loaded = config::Load(configPath);
  if (!loaded) {
    event(kEventError, 2, base::Sprintf("config load failed: %s", loaded.error().c_str()));
    statuses.Send(kStopped);
    return kFailure;
  }
  auto cfg = std::make_shared<const config::Config>(std::move(loaded).value());

  // Whoever may write what the service runs from could make it run
  // anything: it does not start, before it writes any file.
  std::vector<std::string> unchecked;
  if (checkPermissions) {
    auto checked = checkPermissions(*cfg);
    if (!checked) {
      event(kEventError, kEventUnsafePermissions,
            base::Sprintf("unsafe permissions: %s", checked.error().c_str()));
      statuses.Send(kStopped);
      return ExitResult{true, kExitUnsafePermissions};
    }
    unchecked = std::move(*checked);
  }

  const std::string logFile =
      cfg->LogFile.empty() ? base::JoinPath(base::DirName(configPath), "horolin.log") : cfg->LogFile;
  const logging::RotateLimit limit{cfg->LogSizeBytes, static_cast<int>(cfg->LogKeep)};
  // On failure the log stays where it was, which for a service nobody
  // reads: the event log says where the log should have gone, and why.
  if (base::Status st = log->SetFile(logFile, limit); !st) {
    const std::string message =
        base::Sprintf("could not open logfile %s: %s", logFile.c_str(), st.error().c_str());
    event(kEventWarning, kEventLogFile, message);
    log->Warnf("%s", message.c_str());
  }
  // A log file that stops taking lines (a full disk) is told in the event
  // log, where an administrator looks when the log is silent.
  UnhookOnExit unhook{log};
  if (events) {
    log->SetTroubleHook([ev = events.get()](bool failing, const std::string& message) {
      ev->Report(failing ? kEventWarning : kEventInformation, kEventLogFile, message);
    });
    log->SetNoticeHook([ev = events.get()](logging::Notice kind, const std::string& message) {
      switch (kind) {
        case logging::Notice::NotSynchronised:
          ev->Report(kEventWarning, kEventNotSynchronised, message);
          break;
        case logging::Notice::SourceUnreachable:
          ev->Report(kEventWarning, kEventSourceUnreachable, message);
          break;
        case logging::Notice::SynchronisedAgain:
          ev->Report(kEventInformation, kEventSynchronisedAgain, message);
          break;
      }
    });
  }
  log->Infof("horolin service starting, config=%s", configPath.c_str());
  if (!unchecked.empty()) {
    std::string paths;
    for (const std::string& p : unchecked) paths += (paths.empty() ? "" : ", ") + p;
    log->Warnf("the system keeps no security information for %s; their permissions were not checked",
               paths.c_str());
  }

  CancelOnExit engineSignal;
  // Room for the one result, so the engine task never blocks on it, even
  // after the wait for it has been given up.
  auto results = std::make_shared<Queue<base::Status>>(1);
  base::Cancellation engineDone;
  std::thread([run = run, signal = engineSignal.signal, cfg, log = log, results, engineDone] {
    results->Send(run(signal, cfg, log));
    engineDone.Cancel();
  }).detach();

  ServiceStatus running = kRunning;
  if (power) running.Accepts |= kAcceptPowerEvent;
  statuses.Send(running);
  event(kEventInformation, 1, "horolin service running");

  for (;;) {
    auto req = requests.Receive(&engineDone);
    if (!req) {
      if (engineDone.Cancelled()) break;
      // The dispatcher has gone: nobody can ask for anything any more, so
      // wait for the engine alone.
      engineDone.Wait();
      break;
    }
    switch (req->Cmd) {
      case kControlInterrogate:
        statuses.Send(req->CurrentStatus);
        break;
      case kControlPowerEvent:
        if (const char* how = power::ResumeText(req->EventType); how != nullptr && power) {
          power->Post(power::Event::Resumed, how);
        }
        break;
      case kControlStop:
      case kControlShutdown:
        log->Infof("service stop requested");
        event(kEventInformation, 1, "horolin service stopping");
        statuses.Send(kStopping);
        engineSignal.signal.Cancel();
        clock->Sleep(kStopWait, &engineDone);
        statuses.Send(kStopped);
        return kNormalStop;
      default:
        break;
    }
  }

  const base::Status result = *results->Receive();
  if (!result) {
    log->Errorf("engine exited with error: %s", result.error().c_str());
    event(kEventError, 3, base::Sprintf("engine error: %s", result.error().c_str()));
    statuses.Send(kStopped);
    return kFailure;
  }
  log->Infof("engine exited");
  statuses.Send(kStopped);
  return kNormalStop;
}

}  // namespace horolin::service
