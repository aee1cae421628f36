/*
 * Lets a finished lookup and a cancellation race for the waiting caller: each sets its own field
 * of one mutex-guarded State and notifies, and the caller returns the answer if there is one, else
 * the cancellation error.
 */
#include "internal/engine/lookup.h"

#include "internal/base/thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace horolin::engine {

base::Result<std::vector<IPAddr>> LookupAbandonable(const base::Cancellation& cancel,
                                                    const std::string& host, LookupFunc lookup) {
  // Shared with the lookup thread, which may outlive this call.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::optional<base::Result<std::vector<IPAddr>>> answer;
  };
  auto st = std::make_shared<State>();
  auto cancelled = [&] {
    return base::Error(base::Sprintf("lookup %s: operation was canceled", host.c_str()),
                       base::ErrorKind::Cancelled);
  };
  if (cancel.Cancelled()) return cancelled();
  // Everything is captured by value: an abandoned thread may use host and st after the caller's
  // own have gone.
  auto started = base::StartDetached([st, host, lookup] {
    auto r = lookup(host);
    std::lock_guard lock(st->mu);
    st->answer.emplace(std::move(r));
    st->cv.notify_all();
  });
  if (!started) return base::Errorf("lookup %s: %s", host.c_str(), started.error().c_str());
  const auto sub = cancel.Subscribe([st] {
    std::lock_guard lock(st->mu);
    st->cancelled = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->answer.has_value() || st->cancelled; });
  std::optional<base::Result<std::vector<IPAddr>>> answer = std::move(st->answer);
  lock.unlock();
  // Called with the mutex released, since the callback locks it too; an Unsubscribe that waits for
  // a running callback would otherwise deadlock.
  cancel.Unsubscribe(sub);
  if (answer) return std::move(*answer);
  return cancelled();
}

}  // namespace horolin::engine
