// A queue between two tasks, in the manner of a channel. With capacity 0 it
// is unbuffered: Send waits until a receiver has taken the value. With a
// capacity, Send waits only while the queue is full. After Close, Send drops
// its value and returns false, and Receive drains what is left, then returns
// nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/cancel.h"

namespace horolin::service {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
      cv_.notify_all();
      return true;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // Waits for a value; nothing when the queue is closed and empty, or when
  // stop (if given) has fired first.
  std::optional<T> Receive(const base::Cancellation* stop = nullptr) {
    // Subscribed outside mu_: the callback takes mu_ on the firing task.
    std::uint64_t sub = 0;
    if (stop != nullptr) {
      sub = stop->Subscribe([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
    }
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return !items_.empty() || closed_ || (stop != nullptr && stop->Cancelled());
      });
      if (!items_.empty()) {
        value.emplace(std::move(items_.front()));
        items_.pop_front();
        ++taken_;
        cv_.notify_all();
      }
    }
    if (stop != nullptr) stop->Unsubscribe(sub);
    return value;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Unbuffered values belong to senders that now give up on them.
    if (capacity_ == 0) items_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace horolin::service
