// What the system tells of sleep and of the network: resumes (a power
// event to the service, WM_POWERBROADCAST to a console's window) and
// changes of the network interfaces and their addresses. A Hub passes them
// on to whoever listens (the engine, once it runs); a Watch asks the
// system for them and posts them to a hub.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace horolin::power {

enum class Event {
  Resumed,         // the system resumed from sleep or hibernation
  NetworkChanged,  // an interface or an address came or went
};

// The power-broadcast codes a resume comes with (PBT_APMRESUMESUSPEND and
// PBT_APMRESUMEAUTOMATIC), in WM_POWERBROADCAST and in the service's
// SERVICE_CONTROL_POWEREVENT alike.
inline constexpr std::uint32_t kResumeSuspend = 7;
inline constexpr std::uint32_t kResumeAutomatic = 18;

// What a power-broadcast code tells, for the log line; nullptr for the
// codes that tell of no resume (the system going to sleep, the battery).
const char* ResumeText(std::uint32_t powerBroadcast);

// Passes events on to its listeners, from any thread. A change of the
// network comes in bursts (an interface, then each of its addresses): one
// within kNetworkQuiet of the last passed on is dropped.
class Hub {
 public:
  using Listener = std::function<void(Event, const std::string& how)>;
  static constexpr base::Duration kNetworkQuiet = 2 * base::Second;

  explicit Hub(std::shared_ptr<base::Clock> clock = base::SystemClock()) : clock_(std::move(clock)) {}

  std::uint64_t Subscribe(Listener fn);
  // Returns once no call of that listener runs any more.
  void Unsubscribe(std::uint64_t id);
  void Post(Event e, const std::string& how);

 private:
  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;     // guards the fields below
  std::mutex postMu_; // held while the listeners run: one event at a time
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t nextID_ = 1;
  base::Instant lastNetwork_;
};

// Asks the system for its events until destroyed.
class Watch {
 public:
  virtual ~Watch() = default;
  // False when the system would not tell of network changes.
  virtual bool WatchesNetwork() const = 0;
  // The hidden window that receives WM_POWERBROADCAST, as a number (0:
  // none): for tests, which send it messages.
  virtual std::uintptr_t Window() const = 0;
};

// Starts a watch that posts to hub. With powerWindow (console mode) a
// hidden window receives the power broadcasts; the service has them from
// its control handler instead. Off Windows nothing is watched.
base::Result<std::unique_ptr<Watch>> StartWatch(std::shared_ptr<Hub> hub, bool powerWindow);

}  // namespace horolin::power
