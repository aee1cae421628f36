#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "cmd/horolin/signals.h"

namespace horolin::cmd {

namespace {

// Never runs (the signals stay blocked); installing it replaces an ignore
// disposition inherited from the parent, as a shell gives background jobs,
// under which the signals would be discarded before sigwait could take them.
void noteSignal(int) {}

// One waiting thread for the whole process delivers into the latest queue.
std::mutex gMu;
std::shared_ptr<SignalQueue> gQueue;

class PosixCatcher final : public SignalCatcher {
 public:
  void EngineStopped() override {}  // nothing is held on POSIX
};

}  // namespace

void IgnoreFileSizeSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGXFSZ, &sa, nullptr);
}

std::unique_ptr<SignalCatcher> CatchSignals(std::shared_ptr<SignalQueue> q) {
  {
    std::lock_guard lock(gMu);
    gQueue = std::move(q);
  }
  static std::once_flag once;
  std::call_once(once, [] {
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
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::shared_ptr<SignalQueue> target;
        {
          std::lock_guard lock(gMu);
          target = gQueue;
        }
        if (target) target->Push(sig == SIGINT ? "interrupt" : "terminated");
      }
    }).detach();
  });
  return std::make_unique<PosixCatcher>();
}

}  // namespace horolin::cmd
