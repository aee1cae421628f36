/*
 * Keeps the listeners under one mutex and runs them under another, so Post calls a snapshot while
 * Subscribe stays free to add.
 */
#include "internal/power/power.h"

#include <vector>

namespace horolin::power {

const char* ResumeText(std::uint32_t powerBroadcast) {
  switch (powerBroadcast) {
    case kResumeAutomatic:
      return "the system resumed from sleep";
    case kResumeSuspend:
      return "the system resumed from sleep for its user";
    default:
      return nullptr;
  }
}

std::uint64_t Hub::Subscribe(Listener fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextID_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void Hub::Unsubscribe(std::uint64_t id) {
  // Waits out a Post in progress, so a listener must not call this, or Post, from inside its own
  // call.
  std::lock_guard post(postMu_);
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void Hub::Post(Event e, const std::string& how) {
  std::lock_guard post(postMu_);
  std::vector<Listener> fns;
  {
    std::lock_guard lock(mu_);
    if (e == Event::NetworkChanged) {
      const base::Instant now = clock_->Now();
      // A dropped change leaves lastNetwork_ alone: of changes at 0, 1.5 and 2.5 s, only the
      // second is dropped.
      if (!lastNetwork_.IsZero() && now - lastNetwork_ < kNetworkQuiet) return;
      lastNetwork_ = now;
    }
    for (const auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  for (const Listener& fn : fns) fn(e, how);
}

}  // namespace horolin::power
