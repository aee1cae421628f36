#include <windows.h>

#include <mutex>

#include "cmd/horolin/signals.h"

namespace horolin::cmd {

namespace {

// The console calls the handler on a thread of its own, with no context
// argument, so the queue and the stop event are reachable only from here.
std::shared_ptr<SignalQueue> gQueue;
HANDLE gStopped = nullptr;  // manual-reset, set once the engine has stopped

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gQueue->Push("interrupt");
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning lets Windows end the process: wait for the engine to stop
      // (and write its drift file) first. Windows still ends the process
      // after its own timeout.
      gQueue->Push("terminated");
      WaitForSingleObject(gStopped, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsCatcher final : public SignalCatcher {
 public:
  void EngineStopped() override { SetEvent(gStopped); }
};

}  // namespace

int consoleEvent(unsigned long event) { return consoleHandler(event); }

std::unique_ptr<SignalCatcher> CatchSignals(std::shared_ptr<SignalQueue> q) {
  static std::once_flag once;
  gQueue = std::move(q);
  std::call_once(once, [] {
    gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(consoleHandler, TRUE);
  });
  return std::make_unique<WindowsCatcher>();
}

}  // namespace horolin::cmd
