#include "internal/base/clock.h"

#include "internal/base/awake.h"
#include "internal/base/cancel_wait.h"

#include <chrono>
#include <thread>

namespace horolin::base {

void Cancellation::Cancel() const {
  std::lock_guard cbLock(st_->callbackMu);
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(st_->mu);
    if (st_->fired.load(std::memory_order_relaxed) != 0) return;
    st_->fired.store(1, std::memory_order_release);
    // Taking the list out lets the callbacks run without mu, and leaves none behind to run twice.
    callbacks.swap(st_->callbacks);
  }
  cancelwait::WakeAll(st_->fired, st_->cv);
  for (auto& [id, fn] : callbacks) fn();
}

bool Cancellation::Cancelled() const { return st_->fired.load(std::memory_order_acquire) != 0; }

bool Cancellation::WaitFor(Duration d) const {
  if (d <= 0) return Cancelled();
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now = Steady::now();
  const std::chrono::nanoseconds left(d);
  // A wait too long to have an end on the steady clock has none.
  const Steady::time_point deadline =
      left >= Steady::time_point::max() - now ? Steady::time_point::max() : now + left;
  for (;;) {
    if (Cancelled()) return true;
    // Asking again after a timeout counts a signal that fired just as the deadline passed.
    if (cancelwait::SleepWhileZero(st_->fired, st_->mu, st_->cv, deadline)) return Cancelled();
  }
}

void Cancellation::Wait() const {
  while (!Cancelled()) {
    cancelwait::SleepWhileZero(st_->fired, st_->mu, st_->cv,
                               std::chrono::steady_clock::time_point::max());
  }
}

std::uint64_t Cancellation::Subscribe(std::function<void()> fn) const {
  std::unique_lock cbLock(st_->callbackMu);
  std::unique_lock lock(st_->mu);
  const std::uint64_t id = st_->nextID++;
  if (st_->fired.load(std::memory_order_relaxed) != 0) {
    // callbackMu stays held while fn runs, as in Cancel. The id returned is in no list, so a later
    // Unsubscribe finds nothing to erase.
    lock.unlock();
    fn();
    return id;
  }
  st_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Cancellation::Unsubscribe(std::uint64_t id) const {
  std::lock_guard cbLock(st_->callbackMu);
  std::lock_guard lock(st_->mu);
  auto& cbs = st_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      break;
    }
  }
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

  std::optional<Duration> Awake() override { return SystemAwake(); }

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
  // Subscribed outside mu_: a firing signal takes mu_ inside its callback.
  std::uint64_t sub = 0;
  if (cancel != nullptr) {
    sub = cancel->Subscribe([this] {
      // Taking mu_ closes the gap between a sleeper's check of its condition and its wait; without
      // it the notification could fall there and be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  bool woke = true;
  {
    std::unique_lock lock(mu_);
    if (autoAdvance_) {
      if (cancel != nullptr && cancel->Cancelled()) {
        woke = false;
      } else if (d > 0) {
        wall_ += d;
        mono_ += d;
      }
      cv_.notify_all();
    } else {
      // The deadline is on the monotonic reading, so StepWall ends no sleep. With mono_ at 1 s and
      // d of 500 ms it is 1.5 s: an Advance of 400 ms leaves the sleeper waiting, another 100 ms
      // releases it.
      const std::int64_t deadline = mono_ + (d > 0 ? d : 0);
      ++sleepers_;
      cv_.notify_all();
      cv_.wait(lock, [&] {
        return mono_ >= deadline || (cancel != nullptr && cancel->Cancelled());
      });
      woke = cancel == nullptr || !cancel->Cancelled();
      --sleepers_;
    }
  }
  // Must run with mu_ released: a firing signal holds callbackMu while its callback waits for mu_,
  // so holding mu_ here would deadlock.
  if (cancel != nullptr) cancel->Unsubscribe(sub);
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
  // A sleeper already waiting keeps its deadline, since its condition does not look at the mode.
  cv_.notify_all();
}

int ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace horolin::base
