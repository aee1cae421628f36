#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/ntp/peer.h"
#include "tests/unit/engine/fixture.h"

namespace horolin::engine {
namespace {

std::vector<std::string> addresses(const std::vector<std::shared_ptr<ntp::Peer>>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p->Address);
  return out;
}

bool isV4(const std::string& a) { return a.find('.') != std::string::npos; }

TEST(PickInt, PerSourceWinsWhenPositive) {
  EXPECT_EQ(pickInt(8, 6), 8);
  EXPECT_EQ(pickInt(1, 6), 1);
  EXPECT_EQ(pickInt(0, 6), 6);
  EXPECT_EQ(pickInt(-3, 6), 6);
}

TEST(ResolveHost, LiteralsAndPortsWithoutLookup) {
  EngineFixture f;
  auto e = f.Make();
  base::Cancellation c;
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"192.0.2.10:1234", "192.0.2.10"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.3", "192.0.2.3"},
  };
  for (const Case& cs : cases) {
    auto r = e->resolveHost(c, cs.in);
    ASSERT_TRUE(r.ok()) << cs.in;
    EXPECT_EQ(*r, std::vector<std::string>{cs.want}) << cs.in;
  }
  EXPECT_TRUE(f.resolver->Calls().empty());
  // A bracketed text is neither split nor a literal: it goes to the resolver.
  EXPECT_FALSE(e->resolveHost(c, "[2001:db8::1]").ok());
  EXPECT_FALSE(e->resolveHost(c, "[2001:db8::1]:123").ok());
  EXPECT_EQ(f.resolver->Calls(), (std::vector<std::string>{"[2001:db8::1]", "[2001:db8::1]:123"}));
}

TEST(ResolveHost, ShufflesThenPutsIPv4First) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2",
                                "192.0.2.3", "2001:DB8::3", "::ffff:192.0.2.4"});
  f.resolver->Set("named.test", {"192.0.2.50"});
  auto e = f.Make();
  base::Cancellation c;
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 40; ++i) {
    auto r = e->resolveHost(c, "pool.test");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 7u);
    EXPECT_TRUE(std::is_partitioned(r->begin(), r->end(), isV4));
    std::vector<std::string> sorted = *r;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4",
                                                "2001:db8::1", "2001:db8::2", "2001:db8::3"}));
    orders.insert(*r);
  }
  // One permutation per call: the orders vary.
  EXPECT_GT(orders.size(), 10u);
  // The port of a host name is dropped before the lookup.
  auto named = e->resolveHost(c, "named.test:1234");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, std::vector<std::string>{"192.0.2.50"});
}

TEST(ResolveAndBuildPeers, PoolGetsItsLimitIPv4First) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"2001:db8::1", "2001:db8::2", "192.0.2.1", "2001:db8::3",
                                "192.0.2.2", "192.0.2.3", "2001:db8::4", "2001:db8::5"});
  f.resolver->Set("six.test", {"192.0.2.11", "192.0.2.12", "2001:db8::11", "192.0.2.13",
                               "192.0.2.14", "2001:db8::12"});
  auto pool = EngineFixture::Pool("pool.test", 4);
  pool.IBurst = true;
  f.cfg.Sources = {pool, EngineFixture::Pool("six.test", 0)};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  const auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 8u);
  const auto addrs = addresses(peers);
  // 3 IPv4 and 5 IPv6 with a limit of 4: all three IPv4 addresses, then one IPv6.
  std::vector<std::string> first(addrs.begin(), addrs.begin() + 4);
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 3, isV4));
  EXPECT_FALSE(isV4(first[3]));
  // A limit of 0 counts as 4; 4 IPv4 among 6 addresses gives 4 IPv4 peers.
  EXPECT_TRUE(std::all_of(addrs.begin() + 4, addrs.end(), isV4));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(peers[i]->Kind, "pool");
    EXPECT_EQ(peers[i]->MaxSources, 4);
    EXPECT_EQ(peers[i]->Name, i < 4 ? "pool.test" : "six.test");
  }
  EXPECT_EQ(f.out->Count("[INFO] source pool pool.test -> "), 4);
  EXPECT_TRUE(f.out->Contains("source pool pool.test -> " + addrs[0] + " iburst=true\n"));
  EXPECT_TRUE(f.out->Contains("source pool six.test -> " + addrs[4] + " iburst=false\n"));
}

TEST(ResolveAndBuildPeers, Servers) {
  EngineFixture f;
  f.resolver->Set("ntp.test", {"2001:db8::9", "192.0.2.9", "192.0.2.8"});
  auto literal = EngineFixture::Server("192.0.2.10");
  literal.Prefer = true;
  literal.NTS = true;
  literal.MinPoll = 4;
  literal.MaxPoll = 0;
  f.cfg.Sources = {literal, EngineFixture::Server("ntp.test:1234"),
                   EngineFixture::Server("missing.test"), EngineFixture::Server("[2001:db8::1]")};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  const auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0]->Name, "192.0.2.10");
  EXPECT_EQ(peers[0]->Address, "192.0.2.10");
  EXPECT_EQ(peers[0]->MinPoll, 4);
  EXPECT_EQ(peers[0]->MaxPoll, f.cfg.MaxPoll);
  EXPECT_EQ(peers[0]->MaxSources, 1);
  EXPECT_TRUE(peers[0]->Prefer);
  EXPECT_EQ(peers[1]->Name, "ntp.test:1234");
  EXPECT_TRUE(peers[1]->Address == "192.0.2.9" || peers[1]->Address == "192.0.2.8");
  // Unresolved servers keep their configured text as the address.
  EXPECT_EQ(peers[2]->Address, "missing.test");
  EXPECT_EQ(peers[3]->Address, "[2001:db8::1]");
  EXPECT_TRUE(f.out->Contains(
      "[INFO] source server 192.0.2.10 -> 192.0.2.10 iburst=false prefer=true noselect=false "
      "nts=true\n"));
  EXPECT_TRUE(f.out->Contains(
      "[WARN] resolve server missing.test: lookup missing.test: no such host\n"));
  EXPECT_TRUE(f.out->Contains("source server missing.test -> missing.test iburst=false"));
  // The literal never reached the resolver.
  for (const auto& name : f.resolver->Calls()) EXPECT_NE(name, "192.0.2.10");
}

TEST(ResolveAndBuildPeers, NothingResolved) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Pool("gone.test")};
  auto e = f.Make();
  base::Cancellation c;
  auto st = e->resolveAndBuildPeers(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "no peers resolved");
  EXPECT_TRUE(e->snapshotPeers().empty());
  EXPECT_TRUE(f.out->Contains("[WARN] resolve pool gone.test: lookup gone.test: no such host\n"));
}

// Thousands of sources, or a pool allowed a billion members, would cost a
// thread and a request per poll each: the peers stop at kMaxPeers, in file
// order, with one WARN naming what was dropped, and a refresh adds none.
TEST(ResolveAndBuildPeers, AtMostMaxPeers) {
  EngineFixture f;
  std::vector<std::string> big;
  for (int i = 0; i < 5000; ++i) big.push_back(base::Sprintf("198.18.%d.%d", i / 256, i % 256));
  f.resolver->Set("big.test", big);
  for (int i = 0; i < 250; ++i) f.cfg.Sources.push_back(EngineFixture::Server(base::Sprintf("10.0.0.%d", i)));
  f.cfg.Sources.push_back(EngineFixture::Pool("big.test", 1000000000));
  for (int i = 0; i < 50; ++i) f.cfg.Sources.push_back(EngineFixture::Server(base::Sprintf("10.0.1.%d", i)));
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kMaxPeers));
  EXPECT_EQ(peers.front()->Address, "10.0.0.0");
  EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->Kind == "pool"; }), 6);
  EXPECT_EQ(f.out->Count("[WARN]"), 2) << f.out->Text();
  EXPECT_TRUE(f.out->Contains("[WARN] pool big.test maxsources 1000000000 is more than the 256 peers "
                              "polled at most; 256 are used\n"));
  EXPECT_TRUE(f.out->Contains(
      "[WARN] at most 256 peers are polled; dropped: pool big.test beyond 6 of its 256, server 10.0.1.0, "
      "server 10.0.1.1, server 10.0.1.2, server 10.0.1.3, server 10.0.1.4, server 10.0.1.5, "
      "server 10.0.1.6 and 43 more\n"))
      << f.out->Text();
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers().size(), static_cast<std::size_t>(kMaxPeers));
  c.Cancel();

  // Within the bound nothing is said.
  EngineFixture g;
  g.cfg.Sources = {EngineFixture::Server("10.0.0.1"), EngineFixture::Pool("big.test", 255)};
  g.resolver->Set("big.test", big);
  auto ok = g.Make();
  base::Cancellation fresh;
  ASSERT_TRUE(ok->resolveAndBuildPeers(fresh).ok());
  EXPECT_EQ(ok->snapshotPeers().size(), static_cast<std::size_t>(kMaxPeers));
  EXPECT_EQ(g.out->Count("[WARN]"), 0) << g.out->Text();
  fresh.Cancel();
}

TEST(RefreshPools, FillsOnlyOpenPlaces) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  f.cfg.Sources = {EngineFixture::Pool("pool.test", 4), EngineFixture::Server("192.0.2.99")};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  ASSERT_EQ(e->snapshotPeers().size(), 3u);

  // Now the name gives six addresses, two of them already peers.
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5",
                                "192.0.2.6"});
  e->refreshPools(c);
  auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 5u);
  std::set<std::string> poolAddrs;
  for (const auto& p : peers) {
    if (p->Kind == "pool") poolAddrs.insert(p->Address);
  }
  EXPECT_EQ(poolAddrs.size(), 4u);
  EXPECT_EQ(f.out->Count("[INFO] pool pool.test added peer "), 2);
  // Each added peer has a worker of its own.
  EXPECT_EQ(e->ActiveWorkers(), 2);

  // At the limit nothing is added, reachable or not.
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers().size(), 5u);
  EXPECT_EQ(e->ActiveWorkers(), 2);
  c.Cancel();
}

// A refresh that ends after the stop says what it did at DEBUG only.
TEST(RefreshPools, AfterTheStopOnlyDebugLines) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1"});
  f.cfg.Sources = {EngineFixture::Pool("pool.test", 2)};
  auto e = f.Make();
  base::Cancellation c;
  c.Cancel();  // the workers of added peers end at once
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  e->holdFrequency();
  const std::size_t before = f.out->Text().size();
  e->refreshPools(c);
  const std::string after = f.out->Text().substr(before);
  EXPECT_TRUE(f.out->Contains("[DEBUG] pool pool.test added peer 192.0.2.2\n")) << after;
  EXPECT_EQ(after.find("[INFO]"), std::string::npos) << after;
}

TEST(RefreshPools, SameNameShareTheirPeersAndFailuresAreDebug) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  f.cfg.Sources = {EngineFixture::Pool("pool.test", 3), EngineFixture::Pool("pool.test", 5),
                   EngineFixture::Pool("gone.test")};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  // The second line's addresses are all polled already: three peers in all.
  ASSERT_EQ(e->snapshotPeers().size(), 3u);
  EXPECT_EQ(f.out->Count("[INFO] source pool pool.test -> "), 6);
  EXPECT_TRUE(f.out->Contains(
      "[INFO] source pool pool.test -> 192.0.2.2 already polled for pool.test\n"));
  f.resolver->Set("pool.test", {"192.0.2.7", "192.0.2.8", "192.0.2.9"});
  e->refreshPools(c);
  // The three shared members fill the first line's limit; the second line
  // counts them too and tops up to its own limit of five.
  EXPECT_EQ(e->snapshotPeers().size(), 5u);
  EXPECT_EQ(f.out->Count("[INFO] pool pool.test added peer "), 2);
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers().size(), 5u);
  EXPECT_EQ(f.out->Count("[INFO] pool pool.test added peer "), 2);
  EXPECT_TRUE(
      f.out->Contains("[DEBUG] pool refresh resolve gone.test: lookup gone.test: no such host\n"));
  c.Cancel();
}

TEST(ResolveAndBuildPeers, OneAddressOnePeer) {
  EngineFixture f;
  f.resolver->Set("a.test", {"192.0.2.1"});
  f.resolver->Set("b.test", {"192.0.2.2"});
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"});
  auto later = EngineFixture::Server("192.0.2.5");
  later.NoSelect = true;
  f.cfg.Sources = {EngineFixture::Server("a.test"),       EngineFixture::Server("192.0.2.1"),
                   EngineFixture::Server("b.test"),       EngineFixture::Server("missing.test"),
                   EngineFixture::Server("missing.test"), EngineFixture::Pool("pool.test", 2),
                   later};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  const auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 6u);
  EXPECT_EQ(peers[0]->Name, "a.test");
  EXPECT_EQ(peers[1]->Name, "b.test");
  EXPECT_EQ(peers[2]->Address, "missing.test");
  // The pool still gets its limit, from the addresses no server line names,
  // even one written after it: that server keeps its address and options.
  std::set<std::string> pool;
  for (const auto& p : peers) {
    if (p->Kind == "pool") pool.insert(p->Address);
  }
  EXPECT_EQ(pool, (std::set<std::string>{"192.0.2.3", "192.0.2.4"}));
  EXPECT_EQ(peers[5]->Address, "192.0.2.5");
  EXPECT_EQ(peers[5]->Kind, "server");
  EXPECT_TRUE(peers[5]->NoSelect);
  EXPECT_TRUE(f.out->Contains(
      "[INFO] source server 192.0.2.1 -> 192.0.2.1 already polled for a.test\n"));
  EXPECT_TRUE(f.out->Contains(
      "[INFO] source server missing.test -> missing.test already polled for missing.test\n"));
  EXPECT_EQ(f.out->Count("[WARN] resolve server missing.test: "), 2);
  // The pool's addresses come in random order: those it meets among the
  // servers' are named.
  int skipped = 0;
  for (const char* line : {"192.0.2.1 already polled for a.test\n",
                           "192.0.2.2 already polled for b.test\n",
                           "192.0.2.5 already polled for 192.0.2.5\n"}) {
    skipped += f.out->Count(std::string("[INFO] source pool pool.test -> ") + line);
  }
  EXPECT_EQ(f.out->Count(" already polled for "), 2 + skipped);
  EXPECT_EQ(f.out->Count("[INFO] source server "), 6);

  // A refresh does not hand a polled address to the pool either.
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2", "192.0.2.6"});
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers().size(), 6u);
  c.Cancel();
}

TEST(ResolveAndBuildPeers, TenThousandLinesTwoAddresses) {
  EngineFixture f;
  for (int i = 0; i < 10000; ++i) {
    f.cfg.Sources.push_back(EngineFixture::Server(i % 2 == 0 ? "192.0.2.1" : "192.0.2.2"));
  }
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  EXPECT_EQ(addresses(e->snapshotPeers()), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(f.out->Count(" already polled for "), 9998);
}

// Members that stay unreachable from one refresh to the next are replaced by
// fresh addresses of the pool; the count stays at the limit.
TEST(RefreshPools, ReplacesMembersUnreachableSinceTheLastRefresh) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  f.cfg.Sources = {EngineFixture::Pool("pool.test", 2)};
  auto e = f.Make();
  // Peers are polled by hand here: the workers of added peers end at once.
  base::Cancellation c;
  c.Cancel();
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  auto peers = e->snapshotPeers();
  std::shared_ptr<ntp::Peer> answering, silent;
  for (const auto& p : peers) (p->Address == "192.0.2.1" ? answering : silent) = p;
  ASSERT_TRUE(answering && silent);
  auto poll = [&](ntp::Peer& p, bool answered) {
    f.clock->Advance(64 * base::Second);
    p.MarkSent(f.clock->Now());
    if (answered) p.MarkReachable(f.clock->Now());
  };
  poll(*answering, true);
  poll(*silent, false);

  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"});
  e->refreshPools(c);
  // Unreachable since its creation and polled meanwhile: replaced.
  EXPECT_EQ(f.out->Count("[INFO] pool pool.test replaced unreachable peer 192.0.2.2 with 192.0.2."), 1);
  peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], answering);
  const std::string fresh = peers[1]->Address;
  EXPECT_TRUE(fresh == "192.0.2.3" || fresh == "192.0.2.4");

  // The answering member falls silent: unreachable at this refresh, but not
  // yet since the previous one. The fresh member has not been polled yet.
  for (int i = 0; i < 8; ++i) poll(*answering, false);
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers().size(), 2u);
  EXPECT_EQ(f.out->Count("replaced unreachable peer"), 1);

  // A refresh later, polled and still unreachable: replaced.
  poll(*answering, false);
  e->refreshPools(c);
  EXPECT_EQ(f.out->Count("[INFO] pool pool.test replaced unreachable peer 192.0.2.1 with 192.0.2."), 1);
  peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]->Address, fresh);
  EXPECT_NE(peers[1]->Address, "192.0.2.1");
  EXPECT_NE(peers[1]->Address, "192.0.2.2");

  // No fresh address: the unreachable members stay.
  f.resolver->Set("pool.test", addresses(peers));
  for (const auto& p : peers) {
    for (int i = 0; i < 2; ++i) poll(*p, false);
  }
  e->refreshPools(c);
  for (const auto& p : peers) poll(*p, false);
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers(), peers);
  EXPECT_EQ(f.out->Count("replaced unreachable peer"), 2);
}

// The tick works on the peer list as it is at that tick: once a refresh has
// replaced a member, the next status table lists the new member only.
TEST(RefreshPools, TheNextTickSeesTheNewList) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1"});
  f.cfg.Sources = {EngineFixture::Pool("pool.test", 1)};
  auto e = f.Make();
  base::Cancellation c;
  c.Cancel();
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  const auto row = [](const std::string& address) {
    return base::Sprintf("%-24s stratum=", address.c_str());
  };
  // The clock starts 20 s past a multiple of 30: a table 10 s on, and then
  // every 30 s.
  f.clock->Advance(10 * base::Second);
  e->disciplineTick();
  EXPECT_EQ(f.out->Count(row("192.0.2.1")), 1);

  e->snapshotPeers()[0]->MarkSent(f.clock->Now());  // polled, never answered
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  e->refreshPools(c);
  ASSERT_EQ(addresses(e->snapshotPeers()), (std::vector<std::string>{"192.0.2.2"}));
  f.clock->Advance(30 * base::Second);
  e->disciplineTick();
  EXPECT_EQ(f.out->Count(row("192.0.2.1")), 1);
  EXPECT_EQ(f.out->Count(row("192.0.2.2")), 1);
}

// A member the server told to stop polling is never polled again: it is
// replaced like one that does not answer.
TEST(RefreshPools, ReplacesAStoppedMember) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1"});
  f.cfg.Sources = {EngineFixture::Pool("pool.test", 1)};
  auto e = f.Make();
  // Peers are polled by hand here: the workers of added peers end at once.
  base::Cancellation c;
  c.Cancel();
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  const auto member = e->snapshotPeers().at(0);
  member->MarkSent(f.clock->Now());
  member->MarkReachable(f.clock->Now());
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  e->refreshPools(c);
  member->Stop();
  e->refreshPools(c);
  EXPECT_EQ(e->snapshotPeers().at(0), member);
  e->refreshPools(c);
  EXPECT_TRUE(f.out->Contains("[INFO] pool pool.test replaced unreachable peer 192.0.2.1 with 192.0.2.2\n"));
  EXPECT_EQ(addresses(e->snapshotPeers()), std::vector<std::string>{"192.0.2.2"});
}

TEST(RefreshPools, LaterSuccessFillsEmptyPool) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Pool("late.test", 2)};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_FALSE(e->resolveAndBuildPeers(c).ok());
  f.resolver->Set("late.test", {"2001:db8::1", "192.0.2.1", "192.0.2.2"});
  e->refreshPools(c);
  const auto peers = e->snapshotPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(isV4(peers[0]->Address));
  EXPECT_TRUE(isV4(peers[1]->Address));
  EXPECT_EQ(peers[0]->MaxSources, 2);
  c.Cancel();
}

// A reload: the peers of unchanged lines stay (samples and all), those of
// lines gone or changed stop, new lines get peers; before Run nothing moves.
TEST(ReloadSources, KeepsStopsAndAdds) {
  EngineFixture f;
  f.resolver->Set("pool.test", {"192.0.2.1", "192.0.2.2"});
  f.resolver->Set("new.test", {"192.0.2.50"});
  auto kept = EngineFixture::Server("192.0.2.10");
  auto changed = EngineFixture::Server("192.0.2.11");
  auto gone = EngineFixture::Pool("pool.test", 2);
  f.cfg.Sources = {kept, changed, gone};
  auto e = f.Make();
  base::Cancellation c;
  ASSERT_TRUE(e->resolveAndBuildPeers(c).ok());
  ASSERT_EQ(e->snapshotPeers().size(), 4u);
  const std::shared_ptr<ntp::Peer> keptPeer = e->snapshotPeers()[0];

  auto changedNow = changed;
  changedNow.IBurst = !changed.IBurst;
  const std::vector<config::Source> next = {kept, changedNow, EngineFixture::Server("new.test")};
  auto early = e->ReloadSources(next);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "the engine is not running yet");
  EXPECT_EQ(e->snapshotPeers().size(), 4u);

  e->setRunSignal(c);
  auto r = e->ReloadSources(next);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->added, 2);
  EXPECT_EQ(r->removed, 2);
  EXPECT_EQ(r->kept, 1);
  const auto peers = e->snapshotPeers();
  EXPECT_EQ(addresses(peers), (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "192.0.2.50"}));
  EXPECT_EQ(peers[0], keptPeer) << "an unchanged line keeps its peer";
  EXPECT_EQ(peers[1]->IBurst, changedNow.IBurst) << "a changed line gets a new peer";
  EXPECT_EQ(e->ActiveWorkers(), 2) << "a worker for each new peer";
  EXPECT_EQ(f.out->Count("[INFO] reload: 2 source line(s) added, 2 removed, 1 kept"), 1) << f.out->Text();

  // Back to the one line: the new peers' workers stop.
  r = e->ReloadSources({kept});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->removed, 2);
  EXPECT_EQ(addresses(e->snapshotPeers()), std::vector<std::string>{"192.0.2.10"});
  for (int i = 0; i < 10000 && e->ActiveWorkers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(e->ActiveWorkers(), 0);
  c.Cancel();
}

}  // namespace
}  // namespace horolin::engine
