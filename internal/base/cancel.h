// A one-shot cancellation signal. Any task may fire it any number of times;
// only the first has an effect. Copies share the same signal.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "internal/base/time.h"

namespace horolin::base {

class Cancellation {
 public:
  Cancellation() : st_(std::make_shared<State>()) {}

  void Cancel() const {
    st_->src.request_stop();
  }
  bool Cancelled() const { return st_->src.stop_requested(); }
  std::stop_token Token() const { return st_->src.get_token(); }

  // Waits at most d (real time); true when the signal has fired.
  bool WaitFor(Duration d) const;
  // Waits until the signal fires.
  void Wait() const;

 private:
  struct State {
    std::stop_source src;
    std::mutex mu;
    std::condition_variable_any cv;
  };
  std::shared_ptr<State> st_;
};

}  // namespace horolin::base
