#include <pthread.h>
#include <signal.h>

#include <thread>

#include "cmd/horolin/signals.h"

namespace horolin::cmd {

namespace {

// Never runs (the signals stay blocked); installing it replaces an ignore
// disposition inherited from the parent, as a shell gives background jobs,
// under which the signals would be discarded before sigwait could take them.
void noteSignal(int) {}

class PosixCatcher final : public SignalCatcher {
 public:
  void EngineStopped() override {}  // nothing is held on POSIX
};

}  // namespace

std::unique_ptr<SignalCatcher> CatchSignals(std::shared_ptr<SignalQueue> q) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, inherited by every thread started later, taken only by sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([q = std::move(q), set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      q->Push(sig == SIGINT ? "interrupt" : "terminated");
    }
  }).detach();
  return std::make_unique<PosixCatcher>();
}

}  // namespace horolin::cmd
