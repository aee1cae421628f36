/*
 * Runs the NTS key exchange client against a test TLS server over a pair of joined streams and
 * checks what an exchange yields and how it fails. One shared set of certificates is dated around
 * a fixed time, and the client is told that time, so the results do not depend on the machine's
 * clock. The fixture writes the trusted CA to a temporary folder, makes a client from a trust
 * setting, exchanges once and joins the server before the result is looked at. Error messages are
 * compared by their text, so their wording is held here too.
 */
#include "internal/nts/keclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/base/io.h"
#include "tests/support/testdir.h"
#include "tests/unit/nts/tlsfixture.h"

namespace horolin::nts {
namespace {

using testing::KeyCert;
using testing::MakeCert;
using testing::ServerSetup;
using testing::StreamPair;
using testing::TLSServer;

// In seconds, like kNow; at() turns the sum into nanoseconds.
constexpr std::int64_t kDay = 86400;
// The time the client judges certificates at (the engine's clock).
constexpr std::int64_t kNow = 1800000000;

// Members are made in the order they are declared, so ca and otherCA must stay above the
// certificates that take their address.
struct PKI {
  KeyCert ca = MakeCert("horolin test CA", "", kNow - 10 * kDay, kNow + 3650 * kDay, nullptr, 1);
  KeyCert otherCA = MakeCert("another CA", "", kNow - 10 * kDay, kNow + 3650 * kDay, nullptr, 2);
  KeyCert good = MakeCert("localhost", "localhost", kNow - kDay, kNow + 365 * kDay, &ca, 10);
  KeyCert otherName = MakeCert("elsewhere", "elsewhere.example", kNow - kDay, kNow + 365 * kDay, &ca, 11);
  // Its dates ended 35 days before kNow. Name and CA are those of good, so the dates alone can
  // refuse it.
  KeyCert expired = MakeCert("localhost", "localhost", kNow - 400 * kDay, kNow - 35 * kDay, &ca, 12);
  KeyCert byOtherCA = MakeCert("localhost", "localhost", kNow - kDay, kNow + 365 * kDay, &otherCA, 13);
};

// Made on the first call and kept to the end of the run: the tests share one set of keys and must
// not change it.
const PKI& pki() {
  static const PKI p;
  return p;
}

class KEClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caFile_ = dir_.path() + "/ca.pem";
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on without its
    // CA file.
    ASSERT_TRUE(base::WriteFile(caFile_, pki().ca.CertPEM()).ok());
  }

  // One exchange against a server set up as given; the server's view in side.
  base::Result<KEResult> run(ServerSetup setup, const TrustConfig& trust, KEParams params,
                             testing::ServerSide* side = nullptr) {
    auto client = TLSClient::New(trust);
    // A trust setting that cannot be loaded returns here, before there is a server. The caller
    // gets it in the same form as a failed exchange, and only the message tells them apart.
    if (!client) return client.error();
    auto [mine, theirs] = StreamPair();
    TLSServer server(std::move(setup), std::move(theirs));
    auto r = (*client)->Exchange(*mine, params);
    // Gives up the client's end before the join, so that Join does not wait for a server that is
    // itself waiting for this end.
    mine.reset();
    const testing::ServerSide& s = server.Join();
    // Copied out, because the server object ends with this function.
    if (side) *side = s;
    return r;
  }

  TrustConfig files() const { return TrustConfig{caFile_, true}; }
  // The host is fixed, so a wrong name has to come from the certificate. The time is in seconds
  // and must still fit 64 bits as nanoseconds: kNow gives 1.8e18, and three years more about
  // 1.89e18, against a limit near 9.22e18.
  static KEParams at(std::int64_t unix, bool checkTime = true) {
    return KEParams{"localhost", base::Instant::FromUnixNanos(unix * base::Second), checkTime};
  }

  test::TempDir dir_;
  std::string caFile_;
};

TEST_F(KEClientTest, KeysAndCookiesAgreeWithTheServer) {
  // As the refused cases below use them, the first flag has the server take part in ALPN and the
  // second holds it to TLS 1.2. The function builds the bytes of its answer.
  ServerSetup setup{pki().good, true, false, [] {
                      KEResponse r;
                      r.aead = kAEADAESSIVCMAC256;
                      // Each cookie is 72 bytes of its own index, so a shifted order shows:
                      // cookies[3] has to be all threes.
                      for (std::uint8_t i = 0; i < 8; ++i) r.cookies.push_back(Bytes(72, i));
                      r.server = "127.0.0.7";
                      r.port = 10123;
                      return ServerResponse(r);
                    }};
  testing::ServerSide side;
  auto r = run(setup, files(), at(kNow), &side);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(side.gotRequest);
  EXPECT_EQ(side.sniName, "localhost");
  // Both ends derive the same two keys, and they differ from each other.
  EXPECT_EQ(r->c2s, side.c2s);
  EXPECT_EQ(r->s2c, side.s2c);
  EXPECT_NE(r->c2s, r->s2c);
  ASSERT_EQ(r->cookies.size(), 8u);
  EXPECT_EQ(r->cookies[3], Bytes(72, 3));
  EXPECT_EQ(r->server, "127.0.0.7");
  EXPECT_EQ(r->port, 10123);

  // Without server and port records: port 123 of the key exchange's host.
  auto plain = run(ServerSetup{pki().good}, files(), at(kNow));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->server, "");
  EXPECT_EQ(plain->port, 123);
  // This setup brings no answer of its own; the two cookies are those of the fixture's default
  // answer.
  EXPECT_EQ(plain->cookies.size(), 2u);
}

// A folder of PEM files is trusted like one file.
TEST_F(KEClientTest, TrustedCertsFolder) {
  const std::string folder = dir_.path() + "/cas";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(base::WriteFile(folder + "/a.pem", pki().otherCA.CertPEM()).ok());
  // This is the CA that signed good. The exchange passes only if .crt files are read as well as
  // .pem ones, and if neither another CA nor a text file beside it spoils the load.
  ASSERT_TRUE(base::WriteFile(folder + "/b.crt", pki().ca.CertPEM()).ok());
  ASSERT_TRUE(base::WriteFile(folder + "/notes.txt", "not a certificate\n").ok());
  auto r = run(ServerSetup{pki().good}, TrustConfig{folder, true}, at(kNow));
  EXPECT_TRUE(r.ok()) << r.error().Message();

  // A missing path and a folder without certificates both fail when the client is made, not later
  // as a failed verification.
  EXPECT_FALSE(TLSClient::New(TrustConfig{dir_.path() + "/missing.pem", true}).ok());
  const std::string empty = dir_.path() + "/empty";
  std::filesystem::create_directories(empty);
  auto none = TLSClient::New(TrustConfig{empty, true});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("no certificates"), std::string::npos);
}

TEST_F(KEClientTest, RefusedServers) {
  const std::string otherCAFile = dir_.path() + "/other.pem";
  ASSERT_TRUE(base::WriteFile(otherCAFile, pki().otherCA.CertPEM()).ok());
  // The 40 cookies alone come to 40000 bytes, and no end record follows them. The client has to
  // stop at its length limit before it can notice that the end is missing.
  auto tooMany = [] {
    Bytes wire;
    AppendRecord(wire, WordsRecord(kRecNextProtocol, true, {kProtocolNTPv4}));
    AppendRecord(wire, WordsRecord(kRecAEADAlgorithm, true, {kAEADAESSIVCMAC256}));
    for (int i = 0; i < 40; ++i) AppendRecord(wire, Record{false, kRecNewCookie, Bytes(1000, 1)});
    return wire;
  };
  // A case changes the server, the trust or the clock and leaves the other two as in an exchange
  // that passes, so the message can be laid to that one change.
  struct Case {
    const char* name;
    ServerSetup setup;
    TrustConfig trust;
    KEParams params;
    const char* want;  // the start of the message
  };
  const Case cases[] = {
      {"wrong CA", {pki().byOtherCA}, files(), at(kNow), "certificate verify failed: "},
      {"wrong name", {pki().otherName}, files(), at(kNow), "certificate verify failed: "},
      {"expired", {pki().expired}, files(), at(kNow), "certificate verify failed: "},
      // Valid by the machine's clock but not by the engine's, years ahead.
      {"expired by the clock", {pki().good}, files(), at(kNow + 3 * 365 * kDay),
       "certificate verify failed: "},
      {"not yet valid by the clock", {pki().good}, files(), at(kNow - 30 * kDay),
       "certificate verify failed: "},
      {"only another CA trusted", {pki().good}, TrustConfig{otherCAFile, true}, at(kNow),
       "certificate verify failed: "},
      {"nothing trusted", {pki().good}, TrustConfig{"", true}, at(kNow), "certificate verify failed: "},
      // The system's trust does not know the test CA.
      {"system trust only", {pki().good}, TrustConfig{}, at(kNow), "certificate verify failed: "},
      {"no alpn", {pki().good, false}, files(), at(kNow), "no ntske/1 ALPN"},
      {"tls 1.2", {pki().good, true, true}, files(), at(kNow), "tls: "},
      {"other aead",
       {pki().good, true, false,
        [] {
          Bytes w;
          AppendRecord(w, WordsRecord(kRecNextProtocol, true, {kProtocolNTPv4}));
          // Not kAEADAESSIVCMAC256. The message is otherwise whole, with a cookie and an end
          // record, so the algorithm is what refuses it.
          AppendRecord(w, WordsRecord(kRecAEADAlgorithm, true, {1}));
          AppendRecord(w, Record{false, kRecNewCookie, Bytes(8, 1)});
          AppendRecord(w, Record{true, kRecEndOfMessage, {}});
          return w;
        }},
       files(), at(kNow), "server offered no supported AEAD"},
      {"cut short",
       {pki().good, true, false,
        [] {
          Bytes w;
          // No end record follows, and the close that comes instead must not pass for the end of a
          // short answer.
          AppendRecord(w, WordsRecord(kRecNextProtocol, true, {kProtocolNTPv4}));
          return w;
        }},
       files(), at(kNow), "connection closed before the end of the message"},
      {"endless answer", {pki().good, true, false, tooMany}, files(), at(kNow), "message longer than"},
  };
  for (const Case& c : cases) {
    auto r = run(c.setup, c.trust, c.params);
    // A case that wrongly succeeds ends the test here, since it has no error to read; a wrong
    // message is only noted and the loop goes on.
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching back from position 0 can match only at the start: the result is 0 if the message
    // begins with want, and npos if not.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
  }
}

// A stream whose reads time out once the server has read the request, as
// the system's stream does at its deadline: the failure names the read once.
class StallingStream final : public Stream {
 public:
  StallingStream(std::unique_ptr<Stream> inner, std::shared_ptr<std::atomic<bool>> stalled)
      : inner_(std::move(inner)), stalled_(std::move(stalled)) {}
  base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    // The flag is looked at after the inner read, not before. The server sets it while this read
    // is already waiting, so an earlier look would miss it and pass on the server's close in place
    // of the timeout.
    auto n = inner_->Read(buf, len);
    if (*stalled_) return base::Error("read: i/o timeout", base::ErrorKind::Timeout);
    return n;
  }
  base::Result<std::size_t> Write(const std::uint8_t* data, std::size_t len) override {
    return inner_->Write(data, len);
  }

 private:
  std::unique_ptr<Stream> inner_;
  // Shared with the server's answer function, which sets it; atomic because the client may be
  // reading at that moment.
  std::shared_ptr<std::atomic<bool>> stalled_;
};

TEST_F(KEClientTest, StreamFailureNamedOnce) {
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  // run() is not used here, because the client's end has to be wrapped before the exchange.
  auto client = TLSClient::New(files());
  ASSERT_TRUE(client.ok());
  auto [mine, theirs] = StreamPair();
  StallingStream stream(std::move(mine), stalled);
  // The server takes the request and answers nothing but its close.
  TLSServer server(ServerSetup{pki().good, true, false,
                               [stalled] {
                                 *stalled = true;
                                 return Bytes();
                               }},
                   std::move(theirs));
  auto r = (*client)->Exchange(stream, at(kNow));
  server.Join();
  ASSERT_FALSE(r.ok());
  // Compared in full, so a second "read: " or "tls: " put in front on the way up would show.
  EXPECT_EQ(r.error().Message(), "tls: read: i/o timeout");
}

// With the dates unchecked (nocerttimecheck before its updates) an expired
// certificate, or a clock years off, passes; its name and CA still count.
TEST_F(KEClientTest, DatesSkippedOnRequest) {
  // The same certificates and times as "expired" and "expired by the clock" in RefusedServers;
  // only checkTime differs.
  EXPECT_TRUE(run(ServerSetup{pki().expired}, files(), at(kNow, false)).ok());
  EXPECT_TRUE(run(ServerSetup{pki().good}, files(), at(kNow + 3 * 365 * kDay, false)).ok());
  EXPECT_FALSE(run(ServerSetup{pki().otherName}, files(), at(kNow, false)).ok());
  EXPECT_FALSE(run(ServerSetup{pki().byOtherCA}, files(), at(kNow, false)).ok());
}

}  // namespace
}  // namespace horolin::nts
