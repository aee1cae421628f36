// A one-shot cancellation signal. Any task may fire it any number of times;
// only the first has an effect. Copies share the same signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/time.h"

namespace horolin::base {

class Cancellation {
 public:
  Cancellation() : st_(std::make_shared<State>()) {}

  void Cancel() const;
  bool Cancelled() const;

  // Waits at most d (real time); true when the signal has fired.
  bool WaitFor(Duration d) const;
  // Waits until the signal fires.
  void Wait() const;

  // Runs fn once when the signal fires (at once if it already has), on the
  // firing task. Unsubscribe returns only when fn is no longer running, so
  // fn may refer to objects that die after Unsubscribe. fn must not call
  // back into this signal.
  std::uint64_t Subscribe(std::function<void()> fn) const;
  void Unsubscribe(std::uint64_t id) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;  // the waits of builds without a wait on the word itself
    // 1 once fired; set under mu, read without it. Waiters sleep on it
    // (cancel_wait.h).
    std::atomic<std::uint32_t> fired{0};
    std::mutex callbackMu;  // held while callbacks run; taken before mu
    std::uint64_t nextID = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> st_;
};

}  // namespace horolin::base
