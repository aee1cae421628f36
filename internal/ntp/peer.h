// The live state of one time source (one resolved server address): its
// reachability register, the facts of its last valid reply, a window of the
// eight most recent samples with the filter's outputs, and its poll schedule.
//
// Offsets follow the project's sign: how far the local clock is behind the
// server, positive when the clock must move forward. All Durations are
// nanoseconds. Every time read (the age of a sample, the spread of the
// schedule, "due at once" on creation) goes through the peer's clock.
//
// Locking: each peer has its own mutex. MarkSent, MarkReachable, AddSample,
// ClearSamples, SlowDown, Stop, Burst, Snapshot and Due take it themselves; the mutex is not
// re-entrant, so never call them while holding Lock(). The identity fields
// (Name .. MaxPoll below) may be read without the lock once the peer has been
// handed out; RepliesReadAsTheyCome is atomic; every other field only under
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/ntp/packet.h"

namespace horolin::keys {
class Key;
}

namespace horolin::ntp {

// One measurement from one valid reply.
struct Sample {
  base::Duration Offset = 0;
  base::Duration Delay = 0;  // round trip, never negative
  base::Duration Dispersion = 0;
  base::Instant Receive;  // arrival of the reply, with a monotonic reading
  base::Instant Sent;     // when the request went out; zero when not known
};

// A consistent copy of a peer, used without any lock.
struct PeerSnapshot {
  std::string Name;
  std::string Address;
  std::string Kind;
  bool Prefer = false;
  bool NoSelect = false;
  std::uint8_t Stratum = 0;
  std::uint32_t RefID = 0;
  LeapIndicator Leap = 0;
  std::uint8_t Reach = 0;
  std::int64_t Poll = 0;
  base::Duration Offset = 0;
  base::Duration Delay = 0;
  base::Duration Dispersion = 0;
  base::Duration Jitter = 0;
  base::Duration RootDelay = 0;
  base::Duration RootDisp = 0;
  base::Instant LastRecv;
  bool Reachable = false;
  std::int64_t Samples = 0;  // 0 to 8
  // When the sample that gave Offset arrived; zero with no samples.
  base::Instant BestReceived;
  // Authenticated with NTS; its cookies in hand and the wall time of its
  // last key exchange (zero: none yet).
  bool NTS = false;
  std::int64_t NTSCookies = 0;
  base::Instant NTSLastKE;
  // Authenticated with a symmetric key of this id and type (0: not keyed).
  std::uint32_t KeyID = 0;
  std::string KeyType;
  base::Instant NextPoll;
  bool Stopped = false;  // the server refused service: never polled again

  // (Delay + RootDelay) / 2 + RootDisp + Dispersion + Jitter, in integers.
  base::Duration RootDistance() const;

  friend bool operator==(const PeerSnapshot&, const PeerSnapshot&) = default;
};

// Source of the schedule's spread: any integer, of which the remainder
// modulo 1000 is taken as milliseconds (0 to 999 ms).
using SpreadSource = std::function<std::int64_t()>;

struct PeerOptions {
  // Defaults to base::SystemClock().
  std::shared_ptr<base::Clock> clock;
  // Defaults to the clock's wall reading in nanoseconds.
  SpreadSource spread;
};

// Exponents of the poll interval are bounded to this range when the interval
// is formed: 2^24 s is about 194 days, far beyond any useful poll, and keeps
// NextPoll (an Instant in int64 nanoseconds) clear of overflow; a negative
// exponent would be a sub-second poll, which the per-peer worker cannot serve.
// Poll itself still moves between MinPoll and MaxPoll as configured.
inline constexpr std::int64_t MinIntervalExponent = 0;
inline constexpr std::int64_t MaxIntervalExponent = 24;

class Peer {
 public:
  struct PrivateTag {};
  Peer(PrivateTag, PeerOptions opts);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Identity: fixed once the peer is handed out.
  std::string Name;     // as written in the configuration
  std::string Address;  // the resolved IP address this peer polls
  std::string Kind;     // "server" or "pool"
  bool Prefer = false;
  bool NoSelect = false;
  bool IBurst = false;
  std::int64_t MaxSources = 0;  // set by the creator right after NewPeer
  std::int64_t MinPoll = 0;
  std::int64_t MaxPoll = 0;
  // False when the engine's discipline sets Poll itself (under Lock): a
  // sample then leaves Poll alone and only schedules with it.
  bool AdaptPoll = true;  // set by the creator right after NewPeer
  // Polled with NTS only, after a key exchange on this TCP port (0: 4460);
  // set by the creator right after NewPeer.
  bool NTS = false;
  std::int64_t NTSPort = 0;
  // Polled with this symmetric key only (none: plain); set by the creator
  // right after NewPeer.
  std::shared_ptr<const keys::Key> Key;
  std::uint32_t KeyID = 0;  // Key's id and type name, for the status
  std::string KeyType;

  // Facts of the last valid reply, written by the client exchange under Lock.
  std::uint8_t Stratum = 0;
  std::uint32_t RefID = 0;
  LeapIndicator Leap = 0;
  base::Duration RootDelay = 0;
  base::Duration RootDisp = 0;

  std::uint8_t Reach = 0;  // bit 0 = most recent poll
  std::int64_t Poll = 0;   // regular interval is 2^Poll s
  base::Instant LastPoll;
  base::Instant LastRecv;
  base::Instant NextPoll;
  std::int64_t BurstLeft = 0;  // scheduling steps still at the 2 s interval
  std::vector<Sample> Samples;  // oldest first, at most 8
  std::uint64_t LastOriginTS = 0;
  base::Duration Offset = 0;
  base::Duration Delay = 0;
  base::Duration Dispersion = 0;
  base::Duration Jitter = 0;
  base::Instant BestReceived;
  // The server refused service: never polled again (Due stays false).
  bool Stopped = false;
  // The endpoint text ("ip:123" or "[ip]:123") the exchange last resolved.
  std::optional<std::string> Addr;
  // NTS: the cookies in hand and the wall time of the last key exchange.
  std::int64_t NTSCookies = 0;
  base::Instant NTSLastKE;
  // Keyed: requests sent since the last authenticated reply, and whether
  // the lack of one has been told at WARN since.
  std::int64_t KeyMisses = 0;
  bool KeyWarned = false;
  // The client exchange leaves no reply of this peer waiting in its socket
  // (junk came in while one waited).
  std::atomic<bool> RepliesReadAsTheyCome{false};

  // For the client exchange's writes of the reply facts.
  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }

  // A poll was made (or attempted and failed) at now.
  void MarkSent(base::Instant now);
  // A valid reply for the current poll arrived at now.
  void MarkReachable(base::Instant now);
  // Adds one measurement, refilters and reschedules from s.Receive. A
  // sample whose request went out before the latest step the window was
  // cleared for is dropped instead (it carries part of the step): false.
  bool AddSample(Sample s);
  // Empties the sample window (after a clock step the old offsets are
  // meaningless). Offset, Delay and Jitter return to 0, Dispersion to its
  // no-sample value; reach, poll state and reply facts stay. With the time
  // the step ended, samples of exchanges that began before it are refused
  // from then on.
  void ClearSamples(base::Instant stepped = base::Instant());
  // The server asked for fewer polls: the poll exponent rises by one (within
  // MaxPoll), an initial burst ends, and the next poll is rescheduled from
  // the last one at the new interval.
  void SlowDown();
  // The server refused service: the peer is never due again and its reach
  // register is cleared, so that it drops out of selection. NextPoll moves
  // a century ahead for any worker that sleeps until it.
  void Stop();
  // Polls now and then a few times more at the burst's short interval, as
  // iburst does at the start; nothing for a stopped peer.
  void Burst(base::Instant now);
  PeerSnapshot Snapshot();
  // The same into s, every field overwritten: a snapshot taken again and
  // again into one place reuses its strings' storage.
  void SnapshotInto(PeerSnapshot& s);
  // True from NextPoll on, unless stopped.
  bool Due(base::Instant now);

  // Caller holds the lock.
  void computeLocked();
  void scheduleLocked(base::Instant base, bool adapt);

 private:
  // The dispersion at now: the best sample's own, grown with its age, and
  // half the jitter.
  base::Duration dispersionLocked(base::Instant now) const;

  std::mutex mu;
  base::Duration bestDispersion_ = 0;  // the best sample's own dispersion
  base::Instant steppedAt_;            // the latest step the window was cleared for
  const std::shared_ptr<base::Clock> clock_;
  const SpreadSource spread_;
};

// Due at once; Poll starts at minPoll, or 4 when minPoll is below 4.
std::shared_ptr<Peer> NewPeer(const std::string& name, const std::string& address,
                              const std::string& kind, std::int64_t minPoll, std::int64_t maxPoll,
                              bool iburst, bool prefer, bool noselect, PeerOptions opts = {});

// RAII form of Peer::Lock/Unlock.
class PeerLock {
 public:
  explicit PeerLock(Peer& p) : p_(p) { p_.Lock(); }
  ~PeerLock() { p_.Unlock(); }
  PeerLock(const PeerLock&) = delete;
  PeerLock& operator=(const PeerLock&) = delete;

 private:
  Peer& p_;
};

}  // namespace horolin::ntp
