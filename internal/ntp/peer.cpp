#include "internal/ntp/peer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace horolin::ntp {

namespace {

constexpr std::size_t kWindow = 8;
constexpr std::int64_t kInitialBurst = 6;
constexpr base::Duration kBurstInterval = 2 * base::Second;
constexpr base::Duration kNoSampleDispersion = 3600 * base::Second;
constexpr double kDispersionRate = 0.000015;  // 15 us per second of age
// Far enough to mean "never", near enough that no Instant arithmetic on it
// overflows.
constexpr base::Duration kStoppedFor = 100LL * 365 * 24 * 3600 * base::Second;

// What a measurement's error bound grows by in age.
base::Duration ageGrowth(base::Duration age) {
  // A reading at or before the arrival adds nothing, so growth never lowers the error bound.
  if (age <= 0) return 0;
  return static_cast<base::Duration>(static_cast<double>(age) * kDispersionRate);
}

}  // namespace

base::Duration PeerSnapshot::RootDistance() const {
  return (Delay + RootDelay) / 2 + RootDisp + Dispersion + Jitter;
}

// clock_ is declared before spread_ and so is set first; the default spread can therefore capture
// its own reference to it.
Peer::Peer(PrivateTag, PeerOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : base::SystemClock()),
      spread_(opts.spread ? std::move(opts.spread) : SpreadSource([c = clock_] {
        return c->Now().UnixNanos();
      })) {
  NextPoll = clock_->Now();  // due at once
}

std::shared_ptr<Peer> NewPeer(const std::string& name, const std::string& address,
                              const std::string& kind, std::int64_t minPoll, std::int64_t maxPoll,
                              bool iburst, bool prefer, bool noselect, PeerOptions opts) {
  auto p = std::make_shared<Peer>(Peer::PrivateTag{}, std::move(opts));
  p->Name = name;
  p->Address = address;
  p->Kind = kind;
  p->Prefer = prefer;
  p->NoSelect = noselect;
  p->IBurst = iburst;
  p->MinPoll = minPoll;
  p->MaxPoll = maxPoll;
  // At least 16 s to begin with, unless maxPoll asks for 8 s.
  p->Poll = minPoll < 4 ? std::clamp<std::int64_t>(maxPoll, 3, 4) : minPoll;
  p->BurstLeft = iburst ? kInitialBurst : 0;
  return p;
}

void Peer::MarkSent(base::Instant now) {
  std::lock_guard<std::mutex> g(mu);
  LastPoll = now;
  // The oldest of eight polls falls off the top and the new one counts as unanswered until
  // MarkReachable sets bit 0.
  Reach = static_cast<std::uint8_t>(Reach << 1);
  scheduleLocked(now, false);
}

void Peer::MarkReachable(base::Instant now) {
  std::lock_guard<std::mutex> g(mu);
  Reach = static_cast<std::uint8_t>(Reach | 1);
  LastRecv = now;
}

bool Peer::AddSample(Sample s) {
  std::lock_guard<std::mutex> g(mu);
  if (!s.Sent.IsZero() && !steppedAt_.IsZero() && s.Sent.Before(steppedAt_)) return false;
  // Copied out because s is moved into the window before the time is needed for scheduling.
  const base::Instant receive = s.Receive;
  Samples.push_back(std::move(s));
  if (Samples.size() > kWindow) Samples.erase(Samples.begin(), Samples.end() - kWindow);
  computeLocked();
  scheduleLocked(receive, true);
  return true;
}

void Peer::ClearSamples(base::Instant stepped) {
  std::lock_guard<std::mutex> g(mu);
  // Clearing without a step time keeps the earlier step, so samples from before it are still
  // refused.
  if (!stepped.IsZero()) steppedAt_ = stepped;
  Samples.clear();
  // Reset here because computeLocked, on an empty window, sets only Dispersion and BestReceived.
  Offset = 0;
  Delay = 0;
  Jitter = 0;
  computeLocked();
}

void Peer::SlowDown() {
  std::lock_guard<std::mutex> g(mu);
  if (Poll < MaxPoll) ++Poll;
  // Must come before scheduling, which would otherwise pick the short burst interval over the
  // slower one.
  BurstLeft = 0;
  if (!Stopped) scheduleLocked(LastPoll.IsZero() ? clock_->Now() : LastPoll, false);
}

void Peer::Stop() {
  std::lock_guard<std::mutex> g(mu);
  Stopped = true;
  // Snapshot derives Reachable from this register, so clearing it makes the peer unreachable at
  // once.
  Reach = 0;
  NextPoll = clock_->Now() + kStoppedFor;
}

void Peer::Burst(base::Instant now) {
  std::lock_guard<std::mutex> g(mu);
  if (Stopped) return;
  BurstLeft = kInitialBurst;
  NextPoll = now;
}

PeerSnapshot Peer::Snapshot() {
  PeerSnapshot s;
  SnapshotInto(s);
  return s;
}

void Peer::SnapshotInto(PeerSnapshot& s) {
  std::lock_guard<std::mutex> g(mu);
  s.Name = Name;
  s.Address = Address;
  s.Kind = Kind;
  s.Prefer = Prefer;
  s.NoSelect = NoSelect;
  s.Stratum = Stratum;
  s.RefID = RefID;
  s.Leap = Leap;
  s.Reach = Reach;
  s.Poll = Poll;
  s.Offset = Offset;
  s.Delay = Delay;
  // Grown with the best sample's age up to now, so that a source heard of
  // long ago widens (and, in selection, loses) between its samples.
  s.Dispersion = dispersionLocked(clock_->Now());
  s.Jitter = Jitter;
  s.RootDelay = RootDelay;
  s.RootDisp = RootDisp;
  s.LastRecv = LastRecv;
  s.Reachable = Reach != 0;
  s.Samples = static_cast<std::int64_t>(Samples.size());
  s.BestReceived = BestReceived;
  s.NTS = NTS;
  s.NTSCookies = NTSCookies;
  s.NTSLastKE = NTSLastKE;
  s.KeyID = KeyID;
  s.KeyType = KeyType;
  s.NextPoll = NextPoll;
  s.Stopped = Stopped;
}

bool Peer::Due(base::Instant now) {
  std::lock_guard<std::mutex> g(mu);
  // Due exactly at NextPoll as well as after it.
  return !Stopped && !now.Before(NextPoll);
}

void Peer::computeLocked() {
  if (Samples.empty()) {
    Dispersion = kNoSampleDispersion;
    BestReceived = base::Instant();
    return;
  }
  // The best sample is the one with the smallest distance, half its delay
  // plus its dispersion grown with its age: a low delay measured long ago
  // says less than a fresh one. Among samples of one age that is the
  // smallest delay; on ties the earlier arrival, as the window is in
  // arrival order.
  const base::Instant now = clock_->Now();
  std::vector<Sample> sorted = Samples;
  std::vector<base::Duration> distance;
  distance.reserve(sorted.size());
  for (const Sample& s : sorted) {
    // With 1 ms of dispersion each, a 40 ms delay aged 100 s scores 20 + 1 + 1.5 = 22.5 ms and
    // beats a 30 ms delay aged 1000 s, at 15 + 1 + 15 = 31 ms.
    distance.push_back(s.Delay / 2 + s.Dispersion + ageGrowth(now - s.Receive));
  }
  std::vector<std::size_t> order(sorted.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than samples, and must be stable for ties to go to the earlier arrival.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
  const Sample& best = sorted[order.front()];
  Offset = best.Offset;
  Delay = best.Delay;
  BestReceived = best.Receive;
  bestDispersion_ = best.Dispersion;

  double sum = 0;
  for (std::size_t i : order) {
    const double d = static_cast<double>(sorted[i].Offset - best.Offset);
    sum += d * d;
  }
  // The root mean square of the offsets' distances from the best one, which itself adds 0:
  // differences of 0, 2, 4 and 4 ms give sqrt(36 / 4) = 3 ms. A lone sample gives 0.
  Jitter = static_cast<base::Duration>(std::sqrt(sum / static_cast<double>(sorted.size())));
  // Comes last because it reads the BestReceived, bestDispersion_ and Jitter just set.
  Dispersion = dispersionLocked(now);
}

base::Duration Peer::dispersionLocked(base::Instant now) const {
  if (Samples.empty()) return kNoSampleDispersion;
  return bestDispersion_ + ageGrowth(now - BestReceived) + Jitter / 2;
}

void Peer::scheduleLocked(base::Instant base, bool adapt) {
  if (adapt && AdaptPoll) {
    // At a 40 ms delay, jitter under 10 ms lengthens the interval and jitter over 40 ms shortens
    // it; between the two Poll stays put, so it does not flap.
    if (Jitter < Delay / 4 && Poll < MaxPoll) {
      ++Poll;
    } else if (Jitter > Delay && Poll > MinPoll) {
      --Poll;
    }
  }
  // Only the local exponent is clamped; Poll keeps its value. An exponent of 6 gives 64 s.
  const std::int64_t exp = std::clamp(Poll, MinIntervalExponent, MaxIntervalExponent);
  base::Duration interval = (std::int64_t{1} << exp) * base::Second;
  if (BurstLeft > 0) {
    // MarkSent and AddSample both pass through here, so a poll that yields an accepted sample uses
    // up two burst steps.
    --BurstLeft;
    interval = kBurstInterval;
  }
  std::int64_t r = spread_() % 1000;
  // The remainder of a negative number is negative or zero: -1 becomes 999, so the spread never
  // pulls a poll earlier.
  if (r < 0) r += 1000;
  NextPoll = base + interval + r * base::Millisecond;
}

}  // namespace horolin::ntp
