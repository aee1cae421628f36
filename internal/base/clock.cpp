#include "internal/base/clock.h"

#include <chrono>
#include <thread>

namespace horolin::base {

bool Cancellation::WaitFor(Duration d) const {
  std::unique_lock lock(st_->mu);
  std::stop_token token = st_->src.get_token();
  return st_->cv.wait_for(lock, token, std::chrono::nanoseconds(d > 0 ? d : 0),
                          [] { return false; }) ||
         token.stop_requested();
}

void Cancellation::Wait() const {
  std::unique_lock lock(st_->mu);
  std::stop_token token = st_->src.get_token();
  st_->cv.wait(lock, token, [] { return false; });
}

namespace {

class RealClock final : public Clock {
 public:
  Instant Now() override {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto mono = std::chrono::steady_clock::now().time_since_epoch();
    return Instant::WithMonotonic(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count());
  }

  bool Sleep(Duration d, const Cancellation* cancel) override {
    if (cancel != nullptr) return !cancel->WaitFor(d);
    if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
    return true;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock(Instant start) : wall_(start.UnixNanos()), mono_(Second) {}

Instant ManualClock::Now() {
  std::lock_guard lock(mu_);
  return Instant::WithMonotonic(wall_, mono_);
}

bool ManualClock::Sleep(Duration d, const Cancellation* cancel) {
  std::unique_lock lock(mu_);
  if (cancel != nullptr && cancel->Cancelled()) return false;
  if (autoAdvance_) {
    if (d > 0) {
      wall_ += d;
      mono_ += d;
    }
    cv_.notify_all();
    return true;
  }
  const std::int64_t deadline = mono_ + (d > 0 ? d : 0);
  ++sleepers_;
  cv_.notify_all();
  bool woke = true;
  if (cancel != nullptr) {
    woke = cv_.wait(lock, cancel->Token(), [&] { return mono_ >= deadline; });
  } else {
    cv_.wait(lock, [&] { return mono_ >= deadline; });
  }
  --sleepers_;
  return woke;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += d;
  mono_ += d;
  cv_.notify_all();
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += d;
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  autoAdvance_ = on;
  cv_.notify_all();
}

int ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace horolin::base
