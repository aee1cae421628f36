// Sources with a symmetric key: every request carries the key's MAC, and
// only a reply whose MAC verifies with it gives a sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/keys/keyfile.h"
#include "internal/keys/keys.h"
#include "internal/ntp/packet.h"
#include "internal/ntp/peer.h"
#include "tests/support/private_file.h"
#include "tests/support/testdir.h"
#include "tests/unit/engine/fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace horolin::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tests search the whole log for this text to show that no secret is written there, so it must not
// occur in an ordinary message. It has no spaces, so it also fits as one field of a key file line.
const std::string kSecret = "Shared-Secret-Of-The-Test";

// Each call builds a new Key, so the fake server and the peer hold separate objects that agree
// only in id, type and secret. Another id, such as 6, changes the id alone.
std::shared_ptr<const keys::Key> testKey(std::uint32_t id = 5) {
  return std::make_shared<const keys::Key>(id, keys::KeyType::SHA1, Bytes(kSecret.begin(), kSecret.end()));
}

// The request's header answered, signed as the server holding key would.
Bytes signedReply(const Bytes& request, const keys::Key& key) {
  // The header is the same one a plain reply has, with the request's transmit time as origin, so
  // replies made here differ from EchoReply's only by the MAC that Sign adds.
  FakeReply r = EchoReply(request);
  auto wire = keys::Sign(key, r.bytes);
  EXPECT_TRUE(wire);
  return *wire;
}

// An engine and a keyed peer on the fake network.
struct Keyed {
  // The order matters: e is made from f, and p takes f's clock, so f must be built first. The peer
  // never enters the engine's own list; tests hand it straight to pollOnce.
  EngineFixture f;
  std::shared_ptr<Engine> e = f.Make();
  base::Cancellation cancel;
  std::shared_ptr<ntp::Peer> p = ntp::NewPeer("192.0.2.7", "192.0.2.7", "server", 6, 10, false, false, false,
                                              ntp::PeerOptions{f.clock, nullptr});
  // Filled by the network handler, which FakeNetwork calls without holding its lock. Nothing
  // guards this vector, so poll from the test's own thread only.
  std::vector<Bytes> requests;

  Keyed() { p->Key = testKey(); }
  // Each request is kept; the reply is what reply makes of it.
  void serve(std::function<FakeReply(const Bytes&)> reply) {
    // The handler keeps this object's address, so a Keyed must stay where it is once serve has
    // been called. The reply function is copied in and outlives the call.
    f.net->SetHandler([this, reply](const Bytes& w, const UDPEndpoint&) {
      requests.push_back(w);
      return reply(w);
    });
  }
  std::int64_t samples() { return p->Snapshot().Samples; }
};

// Gives a TEST_F body the members of Keyed by their bare names. The table test below builds its
// own Keyed for each case instead.
struct KeyedExchangeTest : ::testing::Test, Keyed {};

TEST_F(KeyedExchangeTest, RequestCarriesTheMACAndAVerifiedReplyGivesASample) {
  serve([](const Bytes& w) {
    FakeReply r;
    r.bytes = signedReply(w, *testKey());
    return r;
  });
  e->pollOnce(cancel, p);
  ASSERT_EQ(requests.size(), 1u);
  // Header, key id 5, then SHA1's 20 bytes, which verify as a reply would.
  ASSERT_EQ(requests[0].size(), 48u + 4 + 20);
  // The key id follows the 48 byte header, most significant byte first, so id 5 is 0, 0, 0, 5 at
  // offsets 48 to 51.
  EXPECT_EQ(Bytes(requests[0].begin() + 48, requests[0].begin() + 52), (Bytes{0, 0, 0, 5}));
  EXPECT_TRUE(keys::CheckReply(*testKey(), requests[0]));
  EXPECT_EQ(samples(), 1) << f.out->Text();
  EXPECT_FALSE(f.out->Contains("[WARN]"));
}

// Every case starts with a fresh engine and peer, because the warning is given once and a state
// carried over from the case before would hide it.
TEST(KeyedExchange, RepliesThatDoNotVerifyGiveNoSampleAndOneWarning) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> reply;
    // Expected once for each refused reply, so twice after two polls, while the warning stays at
    // one.
    const char* debug;
    const char* warn;  // at the first such reply; empty: none
  };
  const Case cases[] = {
      {"plain reply", [](const Bytes& w) { return EchoReply(w).bytes; },
       "[DEBUG] [192.0.2.7] key: reply carries no MAC\n",
       "[WARN] [192.0.2.7] reply refused: reply carries no MAC; no sample without the key's MAC\n"},
      {"another secret", [](const Bytes& w) { return signedReply(w, keys::Key(5, keys::KeyType::SHA1, Bytes{1, 2})); },
       "[DEBUG] [192.0.2.7] key: reply's MAC does not verify with key 5\n",
       "[WARN] [192.0.2.7] reply refused: reply's MAC does not verify with key 5; no sample without the key's "
       "MAC\n"},
      {"another key id", [](const Bytes& w) { return signedReply(w, *testKey(6)); },
       "[DEBUG] [192.0.2.7] key: reply is signed with key 6, not 5\n",
       "[WARN] [192.0.2.7] reply refused: reply is signed with key 6, not 5; no sample without the key's MAC\n"},
      // Unauthenticated, so only a DEBUG line; it ends the exchange.
      {"crypto-NAK",
       [](const Bytes& w) {
         // Four zero bytes after the header are a key id of 0 with no digest behind it, 52 bytes
         // in all. That is how NTP writes a crypto-NAK.
         Bytes b = EchoReply(w).bytes;
         b.insert(b.end(), 4, 0);
         return b;
       },
       "[DEBUG] [192.0.2.7] crypto-NAK: the server cannot verify key 5\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Keyed k;
    // The names bind to Keyed's members in the order they are declared. A member added, removed or
    // moved there must be matched here.
    auto& [f, e, cancel, p, requests] = k;
    k.serve([&](const Bytes& w) {
      FakeReply r;
      r.bytes = c.reply(w);
      return r;
    });
    const base::Instant t1 = f.clock->Now();
    e->pollOnce(cancel, p);
    e->pollOnce(cancel, p);
    EXPECT_EQ(k.samples(), 0);
    // A refused reply does not count towards reachability either: after two answered but
    // unverified polls no bit is set.
    EXPECT_EQ(p->Snapshot().Reach, 0);
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(f.out->Count(c.debug), 2) << f.out->Text();
    EXPECT_EQ(f.out->Count("[WARN]"), std::string(c.warn).empty() ? 0 : 1) << f.out->Text();
    if (*c.warn) {
      EXPECT_TRUE(f.out->Contains(c.warn)) << f.out->Text();
    }
    EXPECT_EQ(f.out->Text().find(kSecret), std::string::npos);
    if (std::string(c.what) == "crypto-NAK") {
      // Taken as the answer: no wait for the deadline.
      EXPECT_LT(f.clock->Now() - t1, base::Second);
    }
  }
}

TEST_F(KeyedExchangeTest, AForgedReplyBeforeTheServersOwnCostsNothing) {
  // One exchange delivers three datagrams in order: one without a MAC, one with the right key id
  // but another secret, then the genuine one. The first two must be passed over without ending the
  // exchange, each leaving one DEBUG line.
  serve([](const Bytes& w) {
    FakeReply r;
    r.before.push_back(EchoReply(w).bytes);
    r.before.push_back(signedReply(w, keys::Key(5, keys::KeyType::SHA1, Bytes{9})));
    r.bytes = signedReply(w, *testKey());
    return r;
  });
  e->pollOnce(cancel, p);
  EXPECT_EQ(samples(), 1) << f.out->Text();
  EXPECT_EQ(f.out->Count("[DEBUG] [192.0.2.7] key: "), 2);
  EXPECT_FALSE(f.out->Contains("[WARN]"));
}

TEST_F(KeyedExchangeTest, SilenceIsToldOnceAfterFourRequestsAndAgainAfterARecovery) {
  // The handler holds this by reference, so the test can turn the server silent or answering
  // between polls.
  bool answer = false;
  serve([&](const Bytes& w) {
    FakeReply r;
    if (answer) {
      r.bytes = signedReply(w, *testKey());
    } else {
      // The fake returns this from the first read and leaves the clock where it is, so a silent
      // poll costs no virtual time.
      r.readError = base::Error("i/o timeout", base::ErrorKind::Timeout);
    }
    return r;
  });
  const std::string silence =
      "[WARN] [192.0.2.7] no authenticated reply to 4 requests with key 5 (SHA1): a server that does not hold "
      "this key drops them unanswered\n";
  for (int i = 0; i < 3; ++i) e->pollOnce(cancel, p);
  EXPECT_FALSE(f.out->Contains("[WARN]")) << f.out->Text();
  // These make eight unanswered requests in a row. The fourth gives the warning, and the eighth
  // must not give it again.
  for (int i = 0; i < 5; ++i) e->pollOnce(cancel, p);
  EXPECT_EQ(f.out->Count(silence), 1) << f.out->Text();
  EXPECT_EQ(f.out->Count("[WARN]"), 1);

  answer = true;
  e->pollOnce(cancel, p);
  EXPECT_EQ(samples(), 1);
  EXPECT_TRUE(f.out->Contains("[INFO] [192.0.2.7] replies authenticate with key 5 again\n")) << f.out->Text();
  answer = false;
  // The verified reply started the count afresh, so it takes four more silent polls, not one, to
  // bring the second warning.
  for (int i = 0; i < 4; ++i) e->pollOnce(cancel, p);
  EXPECT_EQ(f.out->Count(silence), 2) << f.out->Text();
  // Every request was keyed.
  for (const Bytes& r : requests) EXPECT_EQ(r.size(), 72u);
}

// Writing to a name that exists replaces the file, which the reload test relies on. The temporary
// stream closes at the end of its statement, so the text is on file before the access is narrowed.
// Binary mode keeps the line ends as given.
std::string writeKeys(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (std::filesystem::path(dir.path()) / name).string();
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_TRUE(test::MakePrivateFile(path)) << path;
  return path;
}

// The key file is read as the peers are built; a source whose file cannot
// be used is never polled, and no secret reaches the log.
TEST(KeyedSources, KeysAreReadAtStartAndABadFileRefusesItsSource) {
  test::TempDir dir;
  const std::string good = writeKeys(dir, "good", "3 AES128 HEX:000102030405060708090a0b0c0d0e0f\n");
  const std::string md5 = writeKeys(dir, "md5", "# old appliance\n9 MD5 " + kSecret + "\n");
  const std::string two = writeKeys(dir, "two", "1 SHA1 " + kSecret + "\n2 SHA256 " + kSecret + "\n");
#ifdef _WIN32
  std::vector<std::string> warnings;
  // If even a file just made private is refused on this system, the cases below could not be told
  // apart, so the test is skipped.
  if (auto r = keys::ReadPrivateFile(good, warnings); !r) {
    GTEST_SKIP() << "no private file here: " << r.error().Message();
  }
#endif
  EngineFixture f;
  // An id of 0 stands for a source without the key option: a file with one key then supplies that
  // key, and a file with two is refused.
  auto server = [](const std::string& addr, const std::string& keyfile, std::int64_t id = 0) {
    config::Source s = EngineFixture::Server(addr);
    s.KeyFile = keyfile;
    s.KeyID = id;
    return s;
  };
  f.cfg.Sources = {server("192.0.2.1", good), server("192.0.2.2", md5), server("192.0.2.3", two),
                   server("192.0.2.4", two, 2), server("192.0.2.5", dir.path() + "/none"),
                   EngineFixture::Server("192.0.2.6")};
  auto e = f.Make();
  base::Cancellation cancel;
  // Two refused sources out of six do not fail the call, since the other four still give peers.
  ASSERT_TRUE(e->resolveAndBuildPeers(cancel).ok());
  std::map<std::string, std::shared_ptr<ntp::Peer>> peers;
  for (const auto& p : e->snapshotPeers()) peers[p->Address] = p;
  // Must stop the test here on a mismatch: looking up a missing address below would insert a null
  // peer and then dereference it.
  ASSERT_EQ(peers.size(), 4u) << f.out->Text();
  EXPECT_EQ(peers["192.0.2.1"]->Key->Type(), keys::KeyType::AES128);
  EXPECT_EQ(peers["192.0.2.2"]->Key->ID(), 9u);
  EXPECT_EQ(peers["192.0.2.4"]->Key->ID(), 2u);
  EXPECT_EQ(peers["192.0.2.6"]->Key, nullptr);
  EXPECT_EQ(peers["192.0.2.4"]->Snapshot().KeyType, "SHA256");
  const std::string text = f.out->Text();
  EXPECT_TRUE(f.out->Contains("[INFO] source server 192.0.2.1 -> 192.0.2.1 iburst=false prefer=false "
                              "noselect=false nts=false key=3 (AES128)\n"))
      << text;
  // The line ends right after the nts field, so a source without a key shows no key field at all.
  EXPECT_TRUE(f.out->Contains("[INFO] source server 192.0.2.6 -> 192.0.2.6 iburst=false prefer=false "
                              "noselect=false nts=false\n"));
  EXPECT_TRUE(f.out->Contains("[WARN] keyfile " + md5 +
                              ": key 9 is MD5, which is weak: use AES128 where the server offers it\n"))
      << text;
  EXPECT_TRUE(f.out->Contains("[WARN] server 192.0.2.3 is not polled: keyfile " + two +
                              " holds keys 1 and 2: name the one to use with the source's key option\n"))
      << text;
  // Only the start is compared, as the rest of the line gives the reason the file could not be
  // read.
  EXPECT_TRUE(f.out->Contains("[WARN] server 192.0.2.5 is not polled: keyfile " + dir.path() + "/none: "))
      << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  // The AES128 key is written in hexadecimal, so the search for kSecret would not find it; its
  // first digits are looked for separately.
  EXPECT_EQ(text.find("000102030405"), std::string::npos);
}

// A reload reads every key file again: a line whose key changed, or whose
// file can be used now or no longer, is a changed line; the others keep
// their peers.
TEST(KeyedSources, AReloadReadsTheKeyFilesAgain) {
  test::TempDir dir;
  const std::string a = writeKeys(dir, "a", "1 SHA1 " + kSecret + "\n");
  const std::string b = writeKeys(dir, "b", "2 SHA1 " + kSecret + "\n");
  const std::string c = writeKeys(dir, "c", "3 SHA1 " + kSecret + "\n2 SHA1 x\n");
#ifdef _WIN32
  std::vector<std::string> warnings;
  if (auto r = keys::ReadPrivateFile(a, warnings); !r) GTEST_SKIP() << "no private file here: " << r.error().Message();
#endif
  EngineFixture f;
  auto server = [](const std::string& addr, const std::string& keyfile) {
    config::Source s = EngineFixture::Server(addr);
    s.KeyFile = keyfile;
    return s;
  };
  f.cfg.Sources = {server("192.0.2.1", a), server("192.0.2.2", b), server("192.0.2.3", c)};
  auto e = f.Make();
  base::Cancellation cancel;
  ASSERT_TRUE(e->resolveAndBuildPeers(cancel).ok());
  ASSERT_EQ(e->snapshotPeers().size(), 2u) << "c holds two keys and names none";
  // Holding the old peers keeps their memory in use, so a peer built by the reload cannot have the
  // same address and pass for an old one.
  const auto first = e->snapshotPeers();
  // The same cancellation ends the workers at the bottom of the test. No handler is set on the
  // network, so a request they send meets a timeout.
  e->setRunSignal(cancel);

  // Only the secret changes, while the id and type stay the same, and that alone must replace the
  // peer.
  writeKeys(dir, "b", "2 SHA1 another-secret\n");
  writeKeys(dir, "c", "3 SHA1 " + kSecret + "\n");
  // The source list is the one used at the start, so every difference comes from the files. Source
  // 1 is kept; 2, with its new secret, and 3, now usable, count as added.
  auto r = e->ReloadSources(f.cfg.Sources);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->kept, 1);
  EXPECT_EQ(r->added, 2);
  std::map<std::string, std::shared_ptr<ntp::Peer>> peers;
  for (const auto& p : e->snapshotPeers()) peers[p->Address] = p;
  ASSERT_EQ(peers.size(), 3u) << f.out->Text();
  EXPECT_EQ(peers["192.0.2.1"], first[0]) << "an unchanged key keeps its peer";
  EXPECT_NE(peers["192.0.2.2"], first[1]);
  const auto secret = peers["192.0.2.2"]->Key->Secret();
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "another-secret");
  EXPECT_EQ(peers["192.0.2.3"]->Key->ID(), 3u);

  // A key already loaded does not outlast its file: the source loses its peer at the next reload,
  // and the two others are kept.
  std::filesystem::remove(a);
  r = e->ReloadSources(f.cfg.Sources);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kept, 2);
  EXPECT_EQ(e->snapshotPeers().size(), 2u);
  EXPECT_EQ(f.out->Count("[WARN] server 192.0.2.1 is not polled: keyfile " + a + ": "), 1) << f.out->Text();
  EXPECT_EQ(f.out->Text().find(kSecret), std::string::npos);
  cancel.Cancel();
  // Workers run on real threads, so this waits in real time, at most 10000 sleeps of 1 ms, for
  // them to finish before the engine and the fakes go out of scope.
  for (int i = 0; i < 10000 && e->ActiveWorkers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The status table names a keyed source's key, never the key itself, also
// where the key came with a reload and the configuration has none.
TEST(KeyedSources, TheStatusTableShowsTheKeyInUse) {
  EngineFixture f;
  f.cfg.Sources = {EngineFixture::Server("192.0.2.1")};
  auto e = f.Make();
  ntp::PeerSnapshot plain;
  plain.Name = plain.Address = "192.0.2.1";
  // The poll field is a power of two: 6 is shown as 64s.
  plain.Poll = 6;
  e->logStatus({plain}, {plain});
  EXPECT_FALSE(f.out->Contains("auth=")) << f.out->Text();
  ntp::PeerSnapshot keyed = plain;
  keyed.Name = keyed.Address = "192.0.2.2";
  keyed.KeyID = 5;
  keyed.KeyType = "SHA1";
  // One keyed row is enough to give every row an auth field, so the plain source, which had none
  // in the first table, now shows auth=none. The keyed one is in the second list and its row is
  // marked with a star.
  e->logStatus({plain, keyed}, {keyed});
  EXPECT_TRUE(f.out->Contains(" * 192.0.2.2                192.0.2.2                stratum=0  reach=00 "
                              "offset=0.000us      delay=0.000us      jitter=0.000us      poll=64s auth=key id=5 "
                              "type=SHA1\n"))
      << f.out->Text();
  EXPECT_TRUE(f.out->Contains("poll=64s auth=none\n")) << f.out->Text();
}

#ifndef _WIN32
TEST(KeyedSources, AKeyFileOthersMayReadRefusesItsSource) {
  test::TempDir dir;
  const std::string path = writeKeys(dir, "keys", "1 SHA256 " + kSecret + "\n");
  // writeKeys has just made the file private, so the wider mode is the only thing wrong with it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EngineFixture f;
  config::Source s = EngineFixture::Server("192.0.2.1");
  s.KeyFile = path;
  f.cfg.Sources = {s};
  auto e = f.Make();
  base::Cancellation cancel;
  // The refused source was the only one, so no peer is left and the call as a whole fails.
  EXPECT_FALSE(e->resolveAndBuildPeers(cancel).ok());
  EXPECT_TRUE(e->snapshotPeers().empty());
  EXPECT_TRUE(f.out->Contains("[WARN] server 192.0.2.1 is not polled: keyfile " + path +
                              " is open to others (mode 0644): only its owner may read it (chmod 600)\n"))
      << f.out->Text();
  // The source is not polled without its key instead: not one request was sent.
  EXPECT_EQ(f.net->Exchanges(), 0);
}
#endif

}  // namespace
}  // namespace horolin::engine
