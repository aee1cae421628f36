// How a Cancellation's waiters sleep, per platform: until its word turns
// nonzero or a deadline on the steady clock passes. The word is set only
// with the signal's mutex held; WakeAll follows.
//
// On Linux a waiter sleeps on the word itself, one system call per wait.
// Elsewhere it waits on the signal's condition variable, as the standard
// library builds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace horolin::base::cancelwait {

// Returns when the word is nonzero, when the deadline has passed (then
// true), or for no reason: the caller looks at the word again. A deadline
// of time_point::max() never passes.
bool SleepWhileZero(const std::atomic<std::uint32_t>& word, std::mutex& mu,
                    std::condition_variable& cv, std::chrono::steady_clock::time_point deadline);

// Wakes every waiter after the word was set.
void WakeAll(std::atomic<std::uint32_t>& word, std::condition_variable& cv);

}  // namespace horolin::base::cancelwait
