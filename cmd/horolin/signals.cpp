/*
 * Passes signal names between threads through a bounded queue: Push drops a name rather than wait
 * when full, while Pop sleeps until one arrives.
 */
#include "cmd/horolin/signals.h"

namespace horolin::cmd {

bool SignalQueue::Push(std::string name) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(name));
  }
  cv_.notify_one();
  return true;
}

std::string SignalQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !q_.empty(); });
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

}  // namespace horolin::cmd
