// The standard library's condition variable over the signal's mutex: the
// word is set under that mutex, so no wakeup is lost.
#include "internal/base/cancel_wait.h"

namespace horolin::base::cancelwait {

bool SleepWhileZero(const std::atomic<std::uint32_t>& word, std::mutex& mu,
                    std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  const auto fired = [&word] { return word.load(std::memory_order_acquire) != 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, fired);
    return false;
  }
  return !cv.wait_until(lock, deadline, fired);
}

void WakeAll(std::atomic<std::uint32_t>& /*word*/, std::condition_variable& cv) { cv.notify_all(); }

}  // namespace horolin::base::cancelwait
