#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/ntp/packet.h"
#include "internal/ntp/peer.h"
#include "tests/unit/engine/fixture.h"

namespace horolin::engine {
namespace {

// Waits (real time, bounded) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}


struct RunningEngine {
  EngineFixture& f;
  std::shared_ptr<Engine> e;
  base::Cancellation cancel;
  std::thread runner;
  bool returned = false;

  explicit RunningEngine(EngineFixture& fx) : f(fx), e(fx.Make()) {
    runner = std::thread([this] {
      EXPECT_TRUE(e->Run(cancel).ok());
    });
  }
  void Stop() {
    cancel.Cancel();
    runner.join();
    returned = true;
  }
  ~RunningEngine() {
    if (!returned) Stop();
  }
  // After the cancellation: moves virtual time until every worker has ended.
  bool DrainWorkers() {
    for (int i = 0; i < 2000 && e->ActiveWorkers() > 0; ++i) {
      f.clock->Advance(100 * base::Millisecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return e->ActiveWorkers() == 0;
  }
  // Moves virtual time by total in steps, each once every running worker is
  // asleep on the clock.
  void RunFor(base::Duration total, base::Duration step) {
    const auto settled = [&] {
      for (int i = 0; i < 3; ++i) {
        if (f.clock->Sleepers() != e->ActiveWorkers()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    };
    for (base::Duration t = 0; t < total; t += step) {
      ASSERT_TRUE(eventually(settled)) << f.clock->Sleepers() << " sleepers";
      f.clock->Advance(step);
    }
  }
  // Moves virtual time once every worker in `sleepers` is asleep on it.
  void Advance(base::Duration d, int sleepers) {
    ASSERT_TRUE(eventually([&] { return f.clock->Sleepers() == sleepers; }))
        << f.clock->Sleepers() << " sleepers";
    f.clock->Advance(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// Every server answers each request with a reply built from it.
void echoEveryRequest(EngineFixture& f) {
  f.net->SetHandler([](const std::vector<std::uint8_t>& w, const UDPEndpoint&) { return EchoReply(w); });
}

TEST(EngineRun, WithoutPeersTicksRefreshAndStops) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Pool("gone.test")};
  RunningEngine r(f);
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 2; }));
  EXPECT_TRUE(f.out->Contains("[INFO] starting horolin engine with 1 configured source(s)\n"));
  EXPECT_TRUE(f.out->Contains(
      "[WARN] initial resolve failed: no peers resolved (will retry on refresh)\n"));
  ASSERT_EQ(f.resolver->Calls().size(), 1u);

  // The first refresh comes one full period after the start, not before.
  r.Advance(299 * base::Second, 2);
  r.Advance(0, 2);
  EXPECT_EQ(f.resolver->Calls().size(), 1u);
  r.Advance(1 * base::Second, 2);
  ASSERT_TRUE(eventually([&] { return f.resolver->Calls().size() == 2u; }));
  // Three periods at once give one refresh: at most one tick is pending.
  r.Advance(900 * base::Second, 2);
  ASSERT_TRUE(eventually([&] { return f.resolver->Calls().size() == 3u; }));
  r.Advance(0, 2);
  EXPECT_EQ(f.resolver->Calls().size(), 3u);
  EXPECT_EQ(f.out->Count("pool refresh resolve gone.test"), 2);

  r.Stop();
  EXPECT_TRUE(f.out->Contains("[INFO] engine stopped\n"));
  // The tickers' waits observe the cancellation.
  EXPECT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 0; }));
}

TEST(EngineRun, CancelBeforeTheFirstTick) {
  EngineFixture f;
  RunningEngine r(f);
  ASSERT_TRUE(eventually([&] { return f.clock->Sleepers() == 2; }));
  r.Stop();
  EXPECT_TRUE(f.out->Contains("[INFO] starting horolin engine with 0 configured source(s)\n"));
  EXPECT_TRUE(f.out->Contains("[INFO] engine stopped\n"));
  EXPECT_TRUE(f.resolver->Calls().empty());
  EXPECT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 0; }));
}

TEST(EngineRun, PeerWorkerPollsWhenDueAndEndsAfterRun) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Server("192.0.2.1")};
  echoEveryRequest(f);
  RunningEngine r(f);
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 3; }));
  // The first poll starts within the first half second.
  for (int ms = 0; ms < 500 && f.net->Exchanges() == 0; ms += 10) r.Advance(10 * base::Millisecond, 3);
  ASSERT_TRUE(eventually([&] { return f.net->Exchanges() == 1; }));
  ASSERT_TRUE(eventually([&] { return f.out->Contains("[192.0.2.1] sample offset="); }));
  // Not due again for 2^6 s.
  for (int i = 0; i < 10; ++i) r.Advance(200 * base::Millisecond, 3);
  EXPECT_EQ(f.net->Exchanges(), 1);

  r.Stop();
  EXPECT_TRUE(f.out->Contains("[INFO] engine stopped\n"));
  // The cancellation cuts the peer worker's sleep short: no virtual time
  // needs to pass for it to end.
  EXPECT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 0; }));
  EXPECT_EQ(f.net->Exchanges(), 1);
}

// The worker sleeps until its peer is due and polls at NextPoll exactly, not
// at the next of a series of checks.
TEST(EngineRun, PeerWorkerSleepsUntilDue) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Server("192.0.2.1")};
  echoEveryRequest(f);
  RunningEngine r(f);
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 3; }));
  r.Advance(500 * base::Millisecond, 3);
  ASSERT_TRUE(eventually([&] { return f.net->Exchanges() == 1; }));
  const auto peer = r.e->snapshotPeers().at(0);
  for (int poll = 2; poll <= 4; ++poll) {
    ASSERT_TRUE(eventually([&] { return f.clock->Sleepers() == 3; }));
    base::Duration left;
    {
      ntp::PeerLock lock(*peer);
      left = peer->NextPoll - f.clock->Now();
    }
    ASSERT_GT(left, 60 * base::Second);
    // One nanosecond short of due: the worker stays asleep.
    r.Advance(left - 1, 3);
    r.Advance(0, 3);
    EXPECT_EQ(f.net->Exchanges(), poll - 1);
    r.Advance(1, 3);
    ASSERT_TRUE(eventually([&] { return f.net->Exchanges() == poll; })) << "poll " << poll;
  }
}

TEST(PeerWait, UntilNextPollWithinItsBounds) {
  auto clock = std::make_shared<base::ManualClock>();
  auto peer = ntp::NewPeer("p", "192.0.2.1", "server", 6, 10, false, false, false,
                           ntp::PeerOptions{clock, nullptr});
  const base::Instant now = clock->Now();
  struct Case {
    base::Duration next;      // NextPoll - now
    base::Duration earliest;  // earliest - now; 0 for none
    base::Duration want;
  };
  const Case cases[] = {
      {5 * base::Second, 0, 5 * base::Second},
      {1, 0, 1},
      {5 * base::Second, 10 * base::Second, 10 * base::Second},
      {5 * base::Second, 100 * base::Millisecond, 5 * base::Second},
      // Due, but the floor after the last poll has not been reached.
      {-5 * base::Second, 100 * base::Millisecond, 100 * base::Millisecond},
      // Passed although not due (a peer that has been stopped): a long wait.
      {0, 0, base::Hour},
      {-5 * base::Second, 0, base::Hour},
      {3 * base::Hour, 0, base::Hour},
  };
  for (const Case& c : cases) {
    {
      ntp::PeerLock lock(*peer);
      peer->NextPoll = now + c.next;
    }
    const base::Instant earliest = c.earliest != 0 ? now + c.earliest : base::Instant();
    EXPECT_EQ(peerWait(*peer, now, earliest), c.want) << c.next << " " << c.earliest;
  }
}

TEST(EngineRun, StopsWhileAnExchangeIsInFlight) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Server("192.0.2.1")};
  f.net->SetHandler([](const std::vector<std::uint8_t>& w, const UDPEndpoint&) {
    FakeReply rep = EchoReply(w);
    rep.block = true;
    return rep;
  });
  RunningEngine r(f);
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 3; }));
  r.Advance(500 * base::Millisecond, 3);
  ASSERT_TRUE(eventually([&] { return f.net->Blocked() == 1; }));
  r.Stop();
  EXPECT_TRUE(f.out->Contains("[INFO] engine stopped\n"));
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 1; }));
  EXPECT_EQ(f.net->Blocked(), 1);
  // The exchange ends on its own, its sample still counts, then the worker ends.
  f.net->Release();
  ASSERT_TRUE(eventually([&] { return f.out->Contains("sample offset="); }));
  EXPECT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 0; }));
}

TEST(EngineRun, PeersFromRefreshGetWorkers) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Pool("late.test", 2)};
  echoEveryRequest(f);
  RunningEngine r(f);
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 2; }));
  f.resolver->Set("late.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  r.Advance(300 * base::Second, 2);
  ASSERT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 4; }));
  EXPECT_EQ(r.e->snapshotPeers().size(), 2u);
  for (int i = 0; i < 50 && f.net->Exchanges() < 2; ++i) r.Advance(10 * base::Millisecond, 4);
  EXPECT_TRUE(eventually([&] { return f.net->Exchanges() == 2; }));
  r.Stop();
  EXPECT_TRUE(r.DrainWorkers());
}

TEST(EngineRun, TenThousandLinesNamingTwoAddressesGiveTwoWorkers) {
  EngineFixture f;
  for (int i = 0; i < 10000; ++i) {
    f.cfg.Sources.push_back(EngineFixture::Server(i % 2 == 0 ? "192.0.2.1" : "192.0.2.2"));
  }
  echoEveryRequest(f);
  RunningEngine r(f);
  // Two peer workers and the two tickers.
  ASSERT_TRUE(eventually([&] { return f.clock->Sleepers() == 4; }));
  EXPECT_EQ(r.e->ActiveWorkers(), 4);
  r.RunFor(2 * base::Second, 500 * base::Millisecond);
  EXPECT_EQ(f.net->Exchanges(), 2);
}

// Every member of a pool stops answering and the name now gives other
// addresses: within two refreshes the pool is made of them, the old members'
// workers have ended, and samples flow again.
TEST(EngineRun, PoolThatLosesAllItsMembersRecovers) {
  EngineFixture f;
  auto pool = EngineFixture::Pool("pool.test", 2);
  pool.MinPoll = 4;
  pool.MaxPoll = 4;
  f.cfg.Sources = {pool};
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  std::mutex mu;
  std::set<std::string> answering = {"192.0.2.1", "192.0.2.2"};
  f.net->SetHandler([&](const std::vector<std::uint8_t>& w, const UDPEndpoint& to) {
    std::lock_guard lock(mu);
    if (answering.count(FormatIP(to.ip)) != 0) return EchoReply(w);
    FakeReply none;
    none.readError = base::Error("i/o timeout", base::ErrorKind::Timeout);
    return none;
  });
  RunningEngine r(f);
  r.RunFor(100 * base::Second, 2 * base::Second);
  EXPECT_GE(f.out->Count("[192.0.2.1] sample offset="), 5);
  EXPECT_GE(f.out->Count("[192.0.2.2] sample offset="), 5);
  {
    std::lock_guard lock(mu);
    answering = {"192.0.2.3", "192.0.2.4"};
  }
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"});

  // Reach falls to 0 after eight polls of 16 s; the refresh at 300 s finds
  // that, the one at 600 s replaces them.
  r.RunFor(400 * base::Second, 2 * base::Second);
  EXPECT_EQ(f.out->Count("replaced unreachable peer"), 0);
  const auto updates = r.e->disciplineState().updates;
  r.RunFor(120 * base::Second, 2 * base::Second);
  EXPECT_EQ(f.out->Count("[INFO] pool pool.test replaced unreachable peer 192.0.2."), 2);
  EXPECT_TRUE(f.out->Contains("replaced unreachable peer 192.0.2.1 with 192.0.2."));
  EXPECT_TRUE(f.out->Contains("replaced unreachable peer 192.0.2.2 with 192.0.2."));
  std::set<std::string> now;
  for (const auto& p : r.e->snapshotPeers()) now.insert(p->Address);
  EXPECT_EQ(now, (std::set<std::string>{"192.0.2.3", "192.0.2.4"}));
  EXPECT_GE(f.out->Count("[192.0.2.3] sample offset="), 1);
  EXPECT_GE(f.out->Count("[192.0.2.4] sample offset="), 1);
  EXPECT_EQ(r.e->ActiveWorkers(), 4);
  // The discipline acts on the new members' samples.
  EXPECT_GT(r.e->disciplineState().updates, updates);
  r.Stop();
  EXPECT_TRUE(eventually([&] { return r.e->ActiveWorkers() == 0; }));
}

}  // namespace
}  // namespace horolin::engine
