#include "tests/sim/sim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/clock/adjuster.h"
#include "internal/clock/simulated.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/engine/net.h"
#include "internal/logging/logging.h"
#include "internal/ntp/packet.h"
#include "internal/ntp/peer.h"
#include "internal/ntp/selection.h"

namespace horolin::sim {

namespace {

constexpr base::Duration kExchangeDeadline = 5 * base::Second;
constexpr base::Duration kAfterPollCheck = 100 * base::Millisecond;
constexpr std::int64_t kStartSpreadMs = 500;
constexpr base::Duration kTick = 1 * base::Second;
constexpr base::Duration kConverged = 1 * base::Millisecond;

// A small deterministic generator (splitmix64): the same numbers on every
// platform for the same seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // [0, 1)
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Exponential(double mean) { return -mean * std::log(1.0 - Uniform()); }
  double Normal() {
    const double u = 1.0 - Uniform();
    const double v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }

 private:
  std::uint64_t s_;
};

std::uint32_t toShort(base::Duration d) {
  return static_cast<std::uint32_t>(static_cast<double>(d) * 65536.0 / 1e9);
}

class NullWriter final : public base::Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

// The real adjuster, with its calls counted.
class CountingAdjuster final : public clock::Adjuster {
 public:
  explicit CountingAdjuster(std::shared_ptr<clock::Adjuster> inner) : inner_(std::move(inner)) {}
  base::Result<double> GetFrequencyPPM() override { return inner_->GetFrequencyPPM(); }
  base::Instant Now() override { return inner_->Now(); }
  base::Status SetFrequencyPPM(double ppm) override { return inner_->SetFrequencyPPM(ppm); }
  base::Status SetRatePPM(double ppm, double limitPPM) override {
    return inner_->SetRatePPM(ppm, limitPPM);
  }
  base::Status Slew(base::Duration offset, double maxRate) override {
    ++slews;
    return inner_->Slew(offset, maxRate);
  }
  base::Status Step(base::Duration offset) override {
    ++steps;
    return inner_->Step(offset);
  }
  base::Status SyncRTC() override { return inner_->SyncRTC(); }
  base::Status Maintain(base::Duration period) override { return inner_->Maintain(period); }
  base::Instant MaintainDue(base::Duration period, base::Instant first) override {
    return inner_->MaintainDue(period, first);
  }
  double WrittenRatePPM() override { return inner_->WrittenRatePPM(); }

  std::int64_t steps = 0;
  std::int64_t slews = 0;

 private:
  std::shared_ptr<clock::Adjuster> inner_;
};

// A generator of its own for each kind of draw, so that a setting that
// draws (host latency, loss, a server's noise) leaves every other draw as
// it was.
Rng stream(std::uint64_t seed, std::uint64_t kind) { return Rng(Rng(seed ^ kind).Next()); }

// The servers, the paths to them and the host's stack. An exchange takes
// its round trip of true time when the reply is read; a server that does
// not answer fails the read at once and leaves its caller busy until the
// exchange's deadline. True time passes through pass, which the driver may
// set to run what falls due on the way.
class SimNetwork final : public engine::Network {
 public:
  SimNetwork(std::shared_ptr<base::ManualClock> truth, std::shared_ptr<base::Clock> local,
             std::vector<Server> servers, const std::vector<ServerChange>& changes, const Host& host,
             std::uint64_t seed)
      : truth_(std::move(truth)),
        local_(std::move(local)),
        servers_(std::move(servers)),
        host_(host),
        rng_(seed),
        hostRng_(stream(seed, 0x686f7374)),
        lossRng_(stream(seed, 0x6c6f7373)),
        serverRng_(stream(seed, 0x73727672)),
        freqRng_(stream(seed, 0x66726571)),
        pathRng_(stream(seed, 0x70617468)),
        start_(truth_->Now()),
        serverClocks_(servers_.size(), ServerClock{0, start_, 0, 0, start_}),
        changes_(servers_.size()),
        pass([this](base::Duration d) { truth_->Advance(d); }) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      serverClocks_[i].freqPPM = servers_[i].ppm;
      serverClocks_[i].error = servers_[i].clockError;
    }
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      for (const ServerChange& c : changes) {
        if (c.server.address == servers_[i].address) changes_[i].push_back(c);
      }
      std::stable_sort(changes_[i].begin(), changes_[i].end(),
                       [](const ServerChange& a, const ServerChange& b) { return a.at < b.at; });
      paths_.push_back(PathState{stream(seed, 0x65706973 + i), false, -1});
    }
  }

  // How far server i's clock was off true time when last read.
  base::Duration ServerError(std::size_t i) const { return serverClocks_[i].error; }

  // The settings of server i at since after the start.
  const Server& settings(std::size_t i, base::Duration since) const {
    const Server* cur = &servers_[i];
    for (const ServerChange& c : changes_[i]) {
      if (c.at > since) break;
      cur = &c.server;
    }
    return *cur;
  }

  base::Result<std::unique_ptr<engine::UDPConn>> DialUDP(const engine::UDPEndpoint& remote) override {
    const std::string ip = engine::FormatIP(remote.ip);
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i].address == ip && remote.port == 123) {
        return std::unique_ptr<engine::UDPConn>(std::make_unique<Conn>(this, i));
      }
    }
    return base::Errorf("dial udp %s: connection refused", remote.String().c_str());
  }

  // A leap second: the servers announce it (leap indicator 1 or 2) from
  // announceFrom on, and their clocks jump by sign seconds back at jumpAt
  // (true time).
  void SetLeap(base::Instant announceFrom, base::Instant jumpAt, int sign) {
    leapAnnounce_ = announceFrom;
    leapJump_ = jumpAt;
    leapSign_ = sign;
  }

  std::int64_t exchanges = 0;
  std::int64_t answered = 0;
  // Whether an exchange is between its request and its reply.
  bool inExchange = false;
  // True time until which the last exchange without an answer keeps its
  // caller waiting; zero when the last exchange was answered.
  base::Instant busyUntil;
  // No server answers a request sent before this true time (the network
  // after a resume).
  base::Instant downUntil;
  // The arrival of the first reply from watchFrom on (true time; zero:
  // none yet, or nothing watched).
  base::Instant watchFrom;
  base::Instant firstReplyFrom;

 private:
  // The random walk of a server's clock, drawn when the server is asked;
  // with its frequency, the time it has gained by it (ns) and the frequency
  // now, read at freqAt.
  struct ServerClock {
    base::Duration walk;
    base::Instant at;
    double gained = 0;
    double freqPPM = 0;
    base::Instant freqAt;
    base::Duration error = 0;  // off true time at the last reading, its noise aside
  };

  class Conn final : public engine::UDPConn {
   public:
    Conn(SimNetwork* net, std::size_t index)
        : net_(net), index_(index), clock_(&net->serverClocks_[index]) {}
    void SetDeadline(base::Instant) override {}
    base::Status Write(const std::uint8_t* data, std::size_t len) override {
      ++net_->exchanges;
      auto req = ntp::Decode(std::span<const std::uint8_t>(data, len));
      if (!req) return base::Ok();  // the server drops what it cannot read
      const Host& host = net_->host_;
      if (host.txDelay > 0 || host.txJitter > 0) {
        net_->inExchange = true;
        net_->pass(net_->hostLatency(host.txDelay, host.txJitter));
        net_->inExchange = false;
      }
      txStamp_.reset();
      if (host.stamps == HostStamps::Both) txStamp_ = net_->local_->Now();
      const base::Instant sent = net_->truth_->Now();
      const Server& server = net_->settings(index_, sent - net_->start_);
      if ((server.stopAt >= 0 && sent - net_->start_ >= server.stopAt) ||
          sent.Before(net_->downUntil)) {
        answered_ = false;
        return base::Ok();
      }
      const bool congested = net_->congested(index_, server, sent - net_->start_);
      const base::Duration up = net_->leg(server, +1, congested);
      const base::Duration down = net_->leg(server, -1, congested);
      if (server.loss > 0) {
        const bool upLost = net_->lossRng_.Uniform() < server.loss;
        const bool downLost = net_->lossRng_.Uniform() < server.loss;
        if (upLost || downLost) {
          answered_ = false;
          return base::Ok();
        }
      }
      const base::Instant t2 = sent + up + server.clockError + net_->serverClockNoise(server, *clock_, sent);
      const base::Instant t3 = t2 + server.turnaround;
      ntp::Packet p;
      p.LiVnMode = 0x24;  // no warning, version 4, server
      if (net_->leapSign_ != 0 && !t3.Before(net_->leapAnnounce_) && t3.Before(net_->leapJump_)) {
        p.SetLeap(net_->leapSign_ > 0 ? ntp::LeapAddSecond : ntp::LeapDelSecond);
      }
      p.Stratum = static_cast<std::uint8_t>(server.stratum);
      p.Poll = req->Poll;
      p.Precision = -20;
      p.RootDelay = toShort(server.rootDelay);
      p.RootDispersion = toShort(server.rootDisp);
      p.ReferenceID = 0x7F7F0001;
      p.ReferenceTime = ntp::TimeToTimestamp(t3 + (-16 * base::Second));
      p.OriginTime = req->TransmitTime;
      p.ReceiveTime = ntp::TimeToTimestamp(net_->utc(t2));
      p.TransmitTime = ntp::TimeToTimestamp(net_->utc(t3));
      reply_ = ntp::Encode(p);
      elapse_ = up + server.turnaround + down;
      answered_ = true;
      return base::Ok();
    }
    base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
      if (!answered_) {
        net_->busyUntil = net_->truth_->Now() + kExchangeDeadline;
        return base::Error("i/o timeout", base::ErrorKind::Timeout);
      }
      net_->busyUntil = base::Instant();
      ++net_->answered;
      net_->inExchange = true;
      net_->pass(elapse_);
      if (!net_->watchFrom.IsZero() && net_->firstReplyFrom.IsZero() &&
          !net_->truth_->Now().Before(net_->watchFrom)) {
        net_->firstReplyFrom = net_->truth_->Now();
      }
      const Host& host = net_->host_;
      rxStamp_.reset();
      if (host.stamps != HostStamps::None) rxStamp_ = net_->local_->Now();
      if (host.rxDelay > 0 || host.rxJitter > 0) {
        net_->pass(net_->hostLatency(host.rxDelay, host.rxJitter));
      }
      net_->inExchange = false;
      const std::size_t n = std::min(len, reply_.size());
      std::copy(reply_.begin(), reply_.begin() + static_cast<std::ptrdiff_t>(n), buf);
      return n;
    }
    std::optional<base::Instant> ReceiveStamp() override { return rxStamp_; }
    std::optional<base::Instant> TransmitStamp() override { return txStamp_; }

   private:
    SimNetwork* net_;
    std::size_t index_;
    ServerClock* clock_;
    std::optional<base::Instant> txStamp_;
    std::optional<base::Instant> rxStamp_;
    std::array<std::uint8_t, ntp::PacketSize> reply_{};
    base::Duration elapse_ = 0;
    bool answered_ = false;
  };

  // One leg's delay (dir +1 out, -1 back): half the round trip, shifted by
  // half the asymmetry, plus exponential jitter and now and then a queueing
  // outlier; then the leg's own jitter and, in an episode of congestion,
  // its extra delay.
  base::Duration leg(const Server& s, int dir, bool congested) {
    double ns = static_cast<double>(s.delay) / 2 + dir * static_cast<double>(s.asymmetry) / 2;
    if (s.jitter > 0) ns += rng_.Exponential(static_cast<double>(s.jitter));
    if (s.outlierChance > 0 && rng_.Uniform() < s.outlierChance) {
      ns += rng_.Uniform() * static_cast<double>(s.outlierDelay);
    }
    const base::Duration own = dir > 0 ? s.jitterOut : s.jitterBack;
    if (own > 0) ns += pathRng_.Exponential(static_cast<double>(own));
    const bool legCongested = congested && (s.congestionLegs == Legs::Both ||
                                            (s.congestionLegs == Legs::Out) == (dir > 0));
    if (legCongested) ns += pathRng_.Exponential(static_cast<double>(s.congestion));
    return static_cast<base::Duration>(std::max(ns, 0.0));
  }

  // Whether the path to server i is in an episode of congestion at since:
  // the switch between episodes and gaps runs on its own draws, so that
  // when it changes depends on nothing else.
  bool congested(std::size_t i, const Server& s, base::Duration since) {
    if (s.congestion <= 0) return false;
    PathState& p = paths_[i];
    if (p.nextSwitch < 0) {
      p.nextSwitch = static_cast<base::Duration>(p.episodes.Exponential(static_cast<double>(s.uncongested)));
    }
    while (since >= p.nextSwitch) {
      p.congested = !p.congested;
      const double mean = static_cast<double>(p.congested ? s.congested : s.uncongested);
      p.nextSwitch += 1 + static_cast<base::Duration>(p.episodes.Exponential(mean));
    }
    return p.congested;
  }

  base::Duration hostLatency(base::Duration fixed, base::Duration jitter) {
    double ns = static_cast<double>(fixed);
    if (jitter > 0) ns += hostRng_.Exponential(static_cast<double>(jitter));
    return static_cast<base::Duration>(ns);
  }

  // How far the server's clock strays from its set error when it is read
  // at true time at: its random walk so far and the noise of one reading.
  base::Duration serverClockNoise(const Server& s, ServerClock& c, base::Instant at) {
    if (s.wander > 0) {
      const double hours = static_cast<double>(at - c.at) / static_cast<double>(base::Hour);
      c.walk += static_cast<base::Duration>(serverRng_.Normal() * static_cast<double>(s.wander) *
                                            std::sqrt(std::max(hours, 0.0)));
      c.at = at;
    }
    base::Duration noise = 0;
    if (s.noise > 0) noise = static_cast<base::Duration>(serverRng_.Normal() * static_cast<double>(s.noise));
    const base::Duration gained =
        s.ppm == 0 && s.freqWanderPPM == 0 ? 0 : static_cast<base::Duration>(freeRunning(s, c, at));
    c.error = s.clockError + c.walk + gained;
    return c.walk + noise + gained;
  }

  // What a free-running server clock has gained by true time at, ns. Between
  // two readings dt apart a frequency walking at q (its variance per
  // second) moves by a normal draw of variance q dt, and the time it gains
  // beyond the frequency at the start by one of variance q dt^3 / 3,
  // correlated with the first by sqrt(3) / 2: drawn together they are
  // exact whatever the gap.
  double freeRunning(const Server& s, ServerClock& c, base::Instant at) {
    const double dt = std::max(static_cast<double>(at - c.freqAt) / 1e9, 0.0);
    c.gained += c.freqPPM * 1e3 * dt;  // ppm over dt s, in ns
    if (s.freqWanderPPM > 0 && dt > 0) {
      const double q = s.freqWanderPPM * s.freqWanderPPM / 3600;  // ppm^2 per second
      const double z1 = freqRng_.Normal();
      const double z2 = freqRng_.Normal();
      const double rho = std::sqrt(3.0) / 2;
      c.gained += std::sqrt(q * dt * dt * dt / 3) * 1e3 * (rho * z1 + std::sqrt(1 - rho * rho) * z2);
      c.freqPPM += std::sqrt(q * dt) * z1;
    }
    c.freqAt = at;
    return c.gained;
  }

  const std::shared_ptr<base::ManualClock> truth_;
  const std::shared_ptr<base::Clock> local_;
  const std::vector<Server> servers_;
  const Host host_;
  Rng rng_;
  Rng hostRng_;
  Rng lossRng_;
  Rng serverRng_;
  Rng freqRng_;
  Rng pathRng_;
  const base::Instant start_;
  std::vector<ServerClock> serverClocks_;
  // Each server's changes, in the order of their times.
  std::vector<std::vector<ServerChange>> changes_;
  // The switch of each path between congestion and none.
  struct PathState {
    Rng episodes;
    bool congested;
    base::Duration nextSwitch;  // since the start; -1 before the first draw
  };
  std::vector<PathState> paths_;
  base::Instant leapAnnounce_, leapJump_;
  int leapSign_ = 0;
  // A server's reading t as UTC, after the leap as well.
  base::Instant utc(base::Instant t) const {
    if (leapSign_ == 0 || t.Before(leapJump_)) return t;
    return t + (-leapSign_ * base::Second);
  }

 public:
  // Moves true time on by d.
  std::function<void(base::Duration)> pass;
};

class NoResolver final : public engine::Resolver {
 public:
  base::Result<std::vector<engine::IPAddr>> LookupIP(const base::Cancellation&,
                                                     const std::string& host) override {
    return base::Errorf("lookup %s: no such host", host.c_str());
  }
};

// A drift file for the run, removed afterwards.
class DriftDir {
 public:
  explicit DriftDir(const std::string& name, std::uint64_t seed) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("horolin-sim-" + name + "-" + std::to_string(seed) + "-" + std::to_string(stamp) + "-" +
            std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~DriftDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string File() const { return (dir_ / "drift").string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace

Result Run(const Scenario& s) {
  // A whole second, so that the first NTP timestamps convert without loss.
  // A leap second ends 2027: the run starts that long before.
  constexpr std::int64_t kLeapMidnight = 1830297600;  // 2028-01-01T00:00:00Z
  auto truth = std::make_shared<base::ManualClock>(base::Instant::FromUnixNanos(
      s.leap ? kLeapMidnight * base::Second - s.leap->at : 1700000000 * base::Second));
  // What sleeps in the engine's code (a step waiting for its moment) moves
  // true time on by itself.
  truth->SetAutoAdvance(true);
  const base::Instant start = truth->Now();
  clock::SimulatedAdjuster sys = clock::NewSimulatedAdjuster(truth, clock::kDefaultIncrement, s.api);
  const std::shared_ptr<clock::VirtualClock> local = sys.clock;
  // Windows runs with its adjustment enabled at the nominal value.
  local->SetTimeAdjustment(local->Increment(), false);
  local->SetIntrinsicPPM(s.clockPPM);
  local->StepWall(-s.initialError);
  if (s.interruptPeriod > 0) local->SetInterruptPeriod(s.interruptPeriod);

  config::Config cfg;
  if (s.config) {
    cfg = *s.config;
  } else {
    cfg = config::Default();
    cfg.MinPoll = s.minPoll;
    cfg.MaxPoll = s.maxPoll;
    cfg.MinSources = s.minSources;
    cfg.DriftFile.clear();
    for (const Server& srv : s.servers) {
      config::Source src;
      src.Kind = std::string(config::SourceKindServer);
      src.Address = srv.address;
      src.IBurst = s.iburst;
      src.MaxSources = 1;
      cfg.Sources.push_back(src);
    }
  }
  // The engine logs to the simulation's writer only.
  cfg.LogFile.clear();
  // Never the path a configuration names: the run keeps its own.
  std::optional<DriftDir> driftDir;
  if (s.driftPPM || !cfg.DriftFile.empty()) {
    driftDir.emplace(s.name, s.seed);
    cfg.DriftFile = driftDir->File();
    if (s.driftPPM) (void)base::WriteFile(cfg.DriftFile, base::Sprintf("%.3f\n", *s.driftPPM));
  }

  auto counting = std::make_shared<CountingAdjuster>(sys.adjuster);
  auto net = std::make_shared<SimNetwork>(truth, local, s.servers, s.serverChanges, s.host,
                                         s.seed * 7919 + 1);
  // The leap in true time: a deleted second is 23:59:59, an inserted one
  // follows it; the smear, if configured, runs from noon to noon.
  const int leapSign = s.leap ? s.leap->sign : 0;
  const base::Instant midnight = base::Instant::FromUnixNanos(kLeapMidnight * base::Second);
  const base::Instant leapAt = midnight + (leapSign < 0 ? -base::Second : 0);
  const bool smear = cfg.LeapMode == config::LeapModeSmear;
  const base::Instant smearFrom = midnight + (-12 * base::Hour);
  if (s.leap) net->SetLeap(midnight + (-24 * base::Hour), leapAt, leapSign);
  std::shared_ptr<base::Writer> out = s.log ? s.log : std::make_shared<NullWriter>();
  auto log = logging::Logger::New(out, true, local);

  engine::Options opts;
  opts.clock = local;
  opts.adjuster = counting;
  opts.network = net;
  opts.resolver = std::make_shared<NoResolver>();
  opts.random = engine::NewSeededRandom(s.seed);
  // The runs lie in virtual time before the release date: no step floor.
  opts.stepFloor = base::Instant::FromUnixNanos(0);
  auto made = engine::Engine::New(std::make_shared<const config::Config>(cfg), log, std::move(opts));
  if (!made) return Result{};
  const std::shared_ptr<engine::Engine> e = *made;

  base::Cancellation cancel;
  (void)e->resolveAndBuildPeers(cancel);
  const auto peers = e->snapshotPeers();

  // The workers' schedule, in local monotonic time.
  auto spread = engine::NewSeededRandom(s.seed + 1);
  std::vector<base::Instant> nextCheck;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    nextCheck.push_back(local->Now() + spread->Intn(kStartSpreadMs) * base::Millisecond);
  }
  base::Instant nextTick = local->Now() + kTick;

  // Whether a server is a falseticker, at since after the start.
  std::map<std::string, std::size_t> serverIndex;
  for (std::size_t i = 0; i < s.servers.size(); ++i) serverIndex[s.servers[i].address] = i;
  // One with a bound only while its clock is that far off.
  auto falseticker = [&](const std::string& address, base::Duration since) {
    const auto it = serverIndex.find(address);
    if (it == serverIndex.end()) return false;
    const Server& srv = net->settings(it->second, since);
    if (!srv.falseticker) return false;
    const base::Duration err = net->ServerError(it->second);
    return srv.falseBeyond <= 0 || err >= srv.falseBeyond || -err >= srv.falseBeyond;
  };
  const bool judges = cfg.Discipline == config::DisciplineAdaptive;

  Rng wander(s.seed * 104729 + 3);
  const double wanderPerTick = s.wanderPPM / std::sqrt(3600.0);
  double ppm = s.clockPPM;
  // Whether the clock's frequency error changes on other grounds than its
  // wander: only then is anything added to it.
  const bool frequencyMoves = !s.frequencySteps.empty() || (s.cyclePPM != 0 && s.cyclePeriod > 0);

  // The frequency steps at their moments (within: drawn for this seed),
  // and the first of them, watched for its figures.
  std::vector<FrequencyStep> steps = s.frequencySteps;
  Rng stepRng = stream(s.seed, 0x66737470);
  for (FrequencyStep& step : steps) {
    if (step.within > 0) step.at += static_cast<base::Duration>(stepRng.Uniform() * static_cast<double>(step.within));
  }
  std::optional<FrequencyStep> jump;
  for (const FrequencyStep& step : steps) {
    if (!jump || step.at < jump->at) jump = step;
  }
  if (jump) net->watchFrom = start + jump->at;
  base::Duration lastBadAfterReply = -1;  // since start, true time

  Result r;
  double sumSq = 0;
  double sum = 0;
  std::int64_t n = 0;
  base::Duration lastBad = -1;  // since start, true time
  bool lastWasBad = false;
  const base::Instant end = start + s.duration;
  // The suspends to come, and when the network came back after the last.
  std::size_t nextSuspend = 0;
  base::Instant networkBack;
  base::Duration lastBadAfterResume = -1;  // since networkBack
  std::int64_t stepsBeforeResume = 0;

  // A tick of the discipline: after each poll (on the peer's worker) and
  // whenever the engine's plan says (its discipline worker).
  // Per peer: when its worker, back from a poll, ticks (zero: none
  // pending), and when a worker that waits out an unanswered poll is back.
  std::vector<base::Instant> tickAfterPoll(peers.size());
  std::vector<base::Instant> backFromPoll(peers.size());
  // A burst (a resume's) ends every worker's sleep: each looks at its peer
  // at once.
  std::int64_t bursts = e->Bursts();
  auto wakeOnBurst = [&] {
    if (e->Bursts() == bursts) return;
    bursts = e->Bursts();
    const base::Instant now = local->Now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (backFromPoll[i].IsZero() && now.Before(nextCheck[i])) nextCheck[i] = now;
    }
  };
  auto tick = [&] {
    e->disciplineTick();
    ++r.ticks;
    if (net->inExchange) ++r.ticksInExchanges;
    wakeOnBurst();
  };
  std::function<void(base::Duration&)> leapFigures;
  // Once a second: what the driver learns, and the world's own changes.
  auto measure = [&] {
    while (!nextTick.After(local->Now())) nextTick = nextTick + kTick;
    // What a tick would see: the same snapshots give the same survivors.
    // The adaptive discipline judges its records: its last tick's.
    std::vector<std::string> survivors;
    if (judges) {
      survivors = e->tickSurvivors();
    } else {
      std::vector<ntp::PeerSnapshot> snaps;
      for (const auto& p : peers) snaps.push_back(p->Snapshot());
      for (const auto& sv : ntp::SelectAndCluster(snaps, cfg.MinSources, cfg.MaxDistance)) {
        survivors.push_back(sv.Address);
      }
    }
    if (static_cast<std::int64_t>(survivors.size()) >= cfg.MinSources) {
      for (const auto& address : survivors) {
        if (falseticker(address, truth->Now() - start)) {
          ++r.falsetickerSurvived;
          break;
        }
      }
    }
    const engine::Engine::DisciplineState st = e->disciplineState();
    r.maxAbsFreqPPM = std::max(r.maxAbsFreqPPM, std::fabs(st.freqPPM));

    base::Duration err = local->Offset();
    const base::Duration since = truth->Now() - start;
    if (s.leap) leapFigures(err);
    const bool bad = err >= kConverged || err <= -kConverged;
    if (bad) lastBad = since;
    lastWasBad = bad;
    if (bad && !networkBack.IsZero()) {
      lastBadAfterResume = std::max<base::Duration>(truth->Now() - networkBack, 0);
    }
    if (jump && since >= jump->at) {
      r.jumpMaxMs = std::max(r.jumpMaxMs, std::fabs(static_cast<double>(err) / 1e6));
      if (bad && !net->firstReplyFrom.IsZero()) lastBadAfterReply = since;
    }
    if (since >= s.settle) {
      const double ms = static_cast<double>(err) / 1e6;
      sumSq += ms * ms;
      sum += ms;
      ++n;
      r.maxMs = std::max(r.maxMs, std::fabs(ms));
    }

    if (wanderPerTick > 0) {
      ppm += wander.Normal() * wanderPerTick;
      if (!frequencyMoves) local->SetIntrinsicPPM(ppm);
    }
    if (frequencyMoves) {
      double moved = ppm;
      for (const FrequencyStep& step : steps) {
        if (since >= step.at) moved += step.ppm;
      }
      if (s.cyclePPM != 0 && s.cyclePeriod > 0) {
        moved += s.cyclePPM * std::sin(2 * std::numbers::pi * static_cast<double>(since) /
                                       static_cast<double>(s.cyclePeriod));
      }
      local->SetIntrinsicPPM(moved);
    }
  };
  // With a leap second: the error against UTC or smeared time, and the
  // figures around the leap.
  bool rateFrom = false;
  base::Instant rateAt;
  base::Duration rateOffset = 0;
  leapFigures = [&](base::Duration& err) {
    r.leap = true;
    const base::Instant t = truth->Now();
    const base::Duration intoSmear = std::clamp<base::Duration>(t - smearFrom, 0, 86400 * base::Second);
    if (smear) {
      err += static_cast<base::Duration>(-leapSign * static_cast<double>(intoSmear) / 86400.0);
    } else if (!t.Before(leapAt)) {
      err += -leapSign * base::Second;
    }
    const double ms = std::fabs(static_cast<double>(err) / 1e6);
    const bool inLeapSecond = !t.Before(leapAt) && t.Before(leapAt + base::Second);
    if (t - leapAt > -2 * base::Hour && t - leapAt < 2 * base::Hour && !(inLeapSecond && !smear)) {
      r.leapMaxMs = std::max(r.leapMaxMs, ms);
    }
    const bool aroundSmear = t - smearFrom > -base::Hour && t - smearFrom < 25 * base::Hour;
    if (!aroundSmear) return;
    if (smear) r.smearMaxMs = std::max(r.smearMaxMs, ms);
    // The clock's rate against true time, every 60 s of it.
    if (!rateFrom) {
      rateFrom = true;
      rateAt = t;
      rateOffset = local->Offset();
      return;
    }
    if (t - rateAt < base::Minute) return;
    const double rate = -static_cast<double>(local->Offset() - rateOffset) / static_cast<double>(t - rateAt) * 1e6;
    // The smear's own rate over the same span, which may hold its start or end.
    const base::Duration before = std::clamp<base::Duration>(rateAt - smearFrom, 0, 86400 * base::Second);
    const double smearRate = smear ? -leapSign * static_cast<double>(intoSmear - before) / 86400.0 /
                                         static_cast<double>(t - rateAt) * 1e6
                                   : 0;
    // Not across a planned step, which is no rate.
    if (smear || rateAt.After(leapAt) || !t.After(leapAt)) {
      r.maxRatePPM = std::max(r.maxRatePPM, std::fabs(rate));
      r.rateExcessPPM = std::max(r.rateExcessPPM, std::fabs(rate - smearRate));
    }
    rateAt = t;
    rateOffset = local->Offset();
  };
  // True time from now until the local clock's monotonic reading reaches
  // t: it runs at the intrinsic rate; one nanosecond more makes sure t has
  // been reached.
  auto trueWait = [&](base::Instant t) -> base::Duration {
    const base::Duration wait = t - local->Now();
    if (wait <= 0) return 0;
    const double trueNs = static_cast<double>(wait) / (1 + local->IntrinsicPPM() / 1e6);
    return static_cast<base::Duration>(std::ceil(trueNs)) + 1;
  };
  // The next of the discipline worker's wakes and the driver's seconds.
  auto nextTimed = [&] {
    if (s.tickEverySecond) return nextTick;
    const base::Instant due = e->nextTickDue();
    return due.Before(nextTick) ? due : nextTick;
  };
  // Whatever of both has come.
  auto timed = [&] {
    if (s.tickEverySecond) {
      if (!local->Now().Before(nextTick)) {
        tick();
        measure();
      }
      return;
    }
    if (!local->Now().Before(e->nextTickDue())) tick();
    if (!local->Now().Before(nextTick)) measure();
  };
  if (s.host.interleave) {
    // The ticks due while an exchange is on its way fall within it.
    net->pass = [&](base::Duration d) {
      const base::Instant until = truth->Now() + d;
      for (base::Duration w = trueWait(nextTimed()); w < until - truth->Now();
           w = trueWait(nextTimed())) {
        truth->Advance(w);
        timed();
      }
      if (const base::Duration left = until - truth->Now(); left > 0) truth->Advance(left);
    };
  }

  // Per peer: its worker sleeps until the peer is due (peerWait).
  std::vector<bool> asleep(peers.size(), false);
  // A tick is due as this round of events ends.
  bool tickNow = false;
  // Peer i's worker is back from a poll: the engine says when it ticks
  // (tickAfterWork), or that the discipline worker will. At once is before
  // the next worker's poll; on the classic loop's grid after this round's.
  auto afterPoll = [&](std::size_t i) {
    if (s.tickEverySecond) return;  // the next second's tick sees the poll
    const base::Instant now = local->Now();
    const base::Instant at = e->requestTickAfterWork(now);
    if (at.IsZero()) return;
    if (now.Before(at)) {
      tickAfterPoll[i] = at;
    } else if (e->ticksOnGrid()) {
      tickNow = true;
    } else {
      tick();
    }
  };
  // Without interleave no tick runs within an exchange: a second of the
  // classic loop's grid that passed within it is ticked as it ends, as the
  // one-second tick was, and that tick sees the reply.
  auto passedInExchange = [&](base::Instant polled) {
    return !s.tickEverySecond && e->ticksOnGrid() && !s.host.interleave &&
           !local->Now().Before(e->tickGridAt(polled));
  };
  // The machine sleeps through z: nothing runs, the clock stands still
  // and is set again at resume, the network comes back later.
  auto suspend = [&](const Suspend& z) {
    truth->Advance(z.length);
    local->Asleep(z.length);
    local->StepWall(local->Offset() - z.error);
    net->downUntil = truth->Now() + z.network;
    networkBack = net->downUntil;
    lastBadAfterResume = -1;
    stepsBeforeResume = counting->steps;
    r.suspended = true;
    if (z.event) {
      e->Resumed("the system resumed from sleep");
      wakeOnBurst();
    }
  };
  while (truth->Now().Before(end)) {
    // A worker asleep until a poll that the discipline has moved earlier
    // is woken (PollMovedEarlier) and sleeps until the new one.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (!asleep[i]) continue;
      const base::Instant due = peers[i]->Snapshot().NextPoll;
      if (due.Before(nextCheck[i])) nextCheck[i] = local->Now().After(due) ? local->Now() : due;
    }
    // The next event of any worker.
    base::Instant next = nextTimed();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (const base::Instant t : {nextCheck[i], tickAfterPoll[i], backFromPoll[i]}) {
        if (!t.IsZero() && t.Before(next)) next = t;
      }
    }
    const base::Duration w = trueWait(next);
    if (nextSuspend < s.suspends.size() && start + s.suspends[nextSuspend].at - truth->Now() <= w) {
      // The machine goes to sleep before that event.
      const Suspend& z = s.suspends[nextSuspend++];
      if (const base::Duration d = start + z.at - truth->Now(); d > 0) truth->Advance(d);
      suspend(z);
      continue;
    }
    if (w > 0) truth->Advance(w);

    // Every worker's due events; the ticks they call for run once, after
    // the polls of this round.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (!backFromPoll[i].IsZero() && !local->Now().Before(backFromPoll[i])) {
        backFromPoll[i] = base::Instant();
        afterPoll(i);
      }
      if (!tickAfterPoll[i].IsZero() && !local->Now().Before(tickAfterPoll[i])) {
        // Unless a tick since has seen the poll (tickAfterWork).
        e->gridWaitOver(tickAfterPoll[i]);
        if (e->lastTickBegan().Before(tickAfterPoll[i])) tickNow = true;
        tickAfterPoll[i] = base::Instant();
      }
      if (local->Now().Before(nextCheck[i])) continue;
      asleep[i] = false;
      if (peers[i]->Due(local->Now())) {
        const base::Instant polled = local->Now();
        e->pollOnce(cancel, peers[i]);
        if (passedInExchange(polled)) tickNow = true;
        base::Instant resume = local->Now();
        if (!net->busyUntil.IsZero()) {
          // The worker waits for the deadline; the world goes on meanwhile.
          resume = resume + (net->busyUntil - truth->Now());
          backFromPoll[i] = resume;
        } else {
          afterPoll(i);
        }
        nextCheck[i] = resume + kAfterPollCheck;
      } else {
        // The worker sleeps until the peer is due.
        nextCheck[i] = local->Now() + engine::peerWait(*peers[i], local->Now(), base::Instant());
        asleep[i] = true;
      }
    }

    if (tickNow) {
      tickNow = false;
      tick();
    }
    timed();
  }

  const engine::Engine::DisciplineState st = e->disciplineState();
  r.rmsMs = n > 0 ? std::sqrt(sumSq / static_cast<double>(n)) : 0;
  r.meanMs = n > 0 ? sum / static_cast<double>(n) : 0;
  r.convergeS = lastWasBad ? -1 : static_cast<double>(lastBad + kTick) / 1e9;
  if (lastBad < 0) r.convergeS = 0;
  r.freqErrPPM = ((1 + local->IntrinsicPPM() / 1e6) * (1 + st.freqPPM / 1e6) - 1) * 1e6;
  base::Duration finalError = local->Offset();
  if (s.leap) leapFigures(finalError);
  r.finalErrorMs = static_cast<double>(finalError) / 1e6;
  r.steps = counting->steps;
  r.slews = counting->slews;
  r.updates = st.updates;
  r.exchanges = net->exchanges;
  r.answered = net->answered;
  if (r.suspended) {
    r.resumeConvergeS = lastWasBad ? -1 : static_cast<double>(lastBadAfterResume + kTick) / 1e9;
    if (lastBadAfterResume < 0) r.resumeConvergeS = 0;
    r.resumeSteps = counting->steps - stepsBeforeResume;
  }
  if (jump && !net->firstReplyFrom.IsZero()) {
    const base::Duration reply = net->firstReplyFrom - start;
    r.jumpSampleS = static_cast<double>(reply - jump->at) / 1e9;
    r.jumpDriftMs = std::fabs(jump->ppm) * r.jumpSampleS / 1e3;
    r.jumpSettleS = lastWasBad ? -1
                    : lastBadAfterReply < 0
                        ? 0
                        : std::max(static_cast<double>(lastBadAfterReply + kTick - reply) / 1e9, 0.0);
  }

  // The driver's state goes with this call.
  net->pass = [truth](base::Duration d) { truth->Advance(d); };
  // Periodic drift saves run on tasks of their own; let them finish before
  // the directory goes.
  while (e->ActiveWorkers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return r;
}

Host BusyHost() {
  Host h;
  h.rxDelay = 50 * base::Microsecond;
  h.rxJitter = 300 * base::Microsecond;
  // A send leaves sooner than a reply is read: no wakeup of a waiting
  // thread lies on its way, only the call into the stack.
  h.txDelay = 20 * base::Microsecond;
  h.txJitter = 100 * base::Microsecond;
  return h;
}

std::vector<Scenario> StandardScenarios() {
  auto lanServer = [](const std::string& addr) {
    Server srv;
    srv.address = addr;
    srv.delay = 200 * base::Microsecond;
    srv.jitter = 100 * base::Microsecond;
    srv.stratum = 1;
    srv.rootDelay = 0;
    srv.rootDisp = 500 * base::Microsecond;
    return srv;
  };
  std::vector<Scenario> out;

  Scenario lan;
  lan.name = "lan";
  lan.servers = {lanServer("127.0.0.61")};
  lan.wanderPPM = 0.05;
  out.push_back(lan);

  Scenario inet;
  inet.name = "internet";
  Server far;
  far.address = "127.0.0.62";
  far.delay = 20 * base::Millisecond;
  far.asymmetry = 1 * base::Millisecond;
  far.jitter = 2 * base::Millisecond;
  far.outlierChance = 0.03;
  far.outlierDelay = 100 * base::Millisecond;
  far.stratum = 2;
  far.rootDelay = 20 * base::Millisecond;
  far.rootDisp = 5 * base::Millisecond;
  inet.servers = {far};
  inet.wanderPPM = 0.05;
  out.push_back(inet);

  Scenario inetFast = inet;
  inetFast.name = "internet_fast10";
  inetFast.clockPPM = 10;
  out.push_back(inetFast);

  Scenario behind;
  behind.name = "behind10s";
  behind.servers = {lanServer("127.0.0.63")};
  behind.initialError = 10 * base::Second;
  out.push_back(behind);

  Scenario fast;
  fast.name = "fast30";
  fast.servers = {lanServer("127.0.0.64")};
  fast.clockPPM = 30;
  fast.duration = 8 * base::Hour;
  fast.settle = 4 * base::Hour;
  out.push_back(fast);

  Scenario fastDrift = fast;
  fastDrift.name = "fast30_drift";
  fastDrift.driftPPM = -30;
  fastDrift.duration = 4 * base::Hour;
  fastDrift.settle = 1 * base::Hour;
  out.push_back(fastDrift);

  Scenario ft;
  ft.name = "falseticker";
  for (int i = 0; i < 4; ++i) {
    Server srv = lanServer(base::Sprintf("127.0.0.%d", 65 + i));
    srv.delay = 1 * base::Millisecond + i * 300 * base::Microsecond;
    srv.jitter = 200 * base::Microsecond;
    srv.stratum = 2;
    srv.rootDelay = 2 * base::Millisecond;
    if (i == 2) {
      srv.clockError = 80 * base::Millisecond;
      srv.falseticker = true;
    }
    ft.servers.push_back(srv);
  }
  ft.clockPPM = 15;
  out.push_back(ft);

  // The same servers with a clock that needs no correction: the polls reach
  // 1024 s, the best samples of some true sources grow old and their
  // dispersion (15 us per second of age) widens them until clustering
  // prunes them in favour of the falseticker's fresh, narrow interval.
  Scenario quiet = ft;
  quiet.name = "falseticker_quiet";
  quiet.clockPPM = 0;
  quiet.seed = 2;  // one of the runs where it happens (most seeds do)
  out.push_back(quiet);

  Scenario stops;
  stops.name = "server_stops";
  Server a = lanServer("127.0.0.69");
  a.stopAt = 1 * base::Hour;
  Server b = lanServer("127.0.0.70");
  b.delay = 400 * base::Microsecond;
  stops.servers = {a, b};
  stops.clockPPM = 10;
  stops.driftPPM = -10;
  out.push_back(stops);

  return out;
}

std::string FormatResult(const std::string& name, const Result& r) {
  return base::Sprintf(
      "scenario=%s rms_ms=%.4f max_ms=%.4f converge_s=%.0f freq_err_ppm=%.3f steps=%lld updates=%lld",
      name.c_str(), r.rmsMs, r.maxMs, r.convergeS, r.freqErrPPM, static_cast<long long>(r.steps),
      static_cast<long long>(r.updates)) +
      (r.leap ? base::Sprintf(" leap_max_ms=%.4f smear_max_ms=%.4f max_rate_ppm=%.3f rate_excess_ppm=%.3f",
                              r.leapMaxMs, r.smearMaxMs, r.maxRatePPM, r.rateExcessPPM)
              : std::string());
}

std::string FormatExtra(const Result& r) {
  std::string out = base::Sprintf(
      " slews=%lld max_freq_ppm=%.3f falseticker_ticks=%lld final_ms=%.4f exchanges=%lld mean_ms=%.4f",
      static_cast<long long>(r.slews), r.maxAbsFreqPPM, static_cast<long long>(r.falsetickerSurvived),
      r.finalErrorMs, static_cast<long long>(r.exchanges), r.meanMs);
  if (r.suspended) {
    out += base::Sprintf(" resume_s=%.0f resume_steps=%lld", r.resumeConvergeS,
                         static_cast<long long>(r.resumeSteps));
  }
  return out;
}

std::string FormatJump(const Result& r) {
  return base::Sprintf(" jump_sample_s=%.0f jump_drift_ms=%.4f jump_max_ms=%.4f jump_settle_s=%.0f",
                       r.jumpSampleS, r.jumpDriftMs, r.jumpMaxMs, r.jumpSettleS);
}

}  // namespace horolin::sim
