// A futex on the word: the wait is one system call, and waking takes no
// lock that the waiter must then take again.
#include "internal/base/cancel_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace horolin::base::cancelwait {

namespace {

// The futex calls take the address of the word's value.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* address(const std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

}  // namespace

bool SleepWhileZero(const std::atomic<std::uint32_t>& word, std::mutex& /*mu*/,
                    std::condition_variable& /*cv*/, std::chrono::steady_clock::time_point deadline) {
  if (word.load(std::memory_order_acquire) != 0) return false;
  timespec at{};
  const timespec* timeout = nullptr;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    // The steady clock here is CLOCK_MONOTONIC, the clock of an absolute
    // FUTEX_WAIT_BITSET timeout.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns <= 0) return true;
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &at;
  }
  const long r = ::syscall(SYS_futex, address(word), FUTEX_WAIT_BITSET_PRIVATE, 0u, timeout, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
  return r != 0 && errno == ETIMEDOUT;
}

void WakeAll(std::atomic<std::uint32_t>& word, std::condition_variable& /*cv*/) {
  ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace horolin::base::cancelwait
