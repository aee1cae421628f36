// The server over a real channel (a Unix socket natively, a named pipe on
// Windows) with a handler of its own: what a client sees, and what the
// abuse of one client does to the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/control/client.h"
#include "internal/control/retry.h"
#include "internal/control/server.h"
#include "tests/support/capture.h"
#include "tests/support/testdir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace horolin::control {
namespace {

class NullWriter final : public base::Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

struct ServerTest : ::testing::Test {
  test::TempDir dir;
  std::string path;
  std::atomic<int> handled{0};
  std::unique_ptr<Server> server;

  void SetUp() override {
#if defined(_WIN32)
    static std::atomic<int> n{0};
    path = ChannelPath("horolin-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(n++));
#else
    path = base::JoinPath(dir.path(), "ctl.sock");
#endif
    start();
  }

  // Serves path (the one server of the test at a time).
  void start(const ServerOptions& opts = {}) {
    server.reset();
    auto s = Listen(path,
                    [this](const Request& r) {
                      ++handled;
                      return std::string("{\"answer\": \"") + CommandName(r.command) + "\"}\n";
                    },
                    logging::Logger::New(std::make_shared<NullWriter>(), false), opts);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  base::Instant deadline(base::Duration d = 10 * base::Second) { return base::SystemClock()->Now() + d; }

  // A good request answered, as horolinctl makes it.
  void expectAnswered(Command c) {
    auto text = Call(path, RequestLine(c), 10 * base::Second);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, std::string("{\"answer\": \"") + CommandName(c) + "\"}\n");
  }
};

TEST_F(ServerTest, AnswersEachRequestAndClosesTheConnection) {
  expectAnswered(Command::Tracking);
  expectAnswered(Command::Sources);
  // This test's own process is the daemon's own user, or an administrator.
  expectAnswered(Command::Burst);
  EXPECT_EQ(handled.load(), 3);
#if !defined(_WIN32)
  // A request without its line feed is complete once the client's side
  // closes (a pipe has no half-close: there the line feed ends a request).
  auto conn = Dial(path, deadline());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("{\"command\": \"sourcestats\"}").ok());
  (*conn)->CloseWrite();
  auto reply = (*conn)->ReadAll(kMaxReplyBytes);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(*reply, "{\"answer\": \"sourcestats\"}\n");
#endif
}

TEST_F(ServerTest, MalformedAndOversizedRequestsGetAnErrorAndNothingElse) {
  struct Case {
    std::string sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"command\": \"burst\"\n", "bad request: bad JSON"},
      {"\x01\x02\x03\n", "bad request: bad JSON"},
      {"{\"command\": \"reboot\"}\n", "bad request: unknown command"},
      {std::string(3 * kMaxRequestBytes, '{'), "bad request: longer than 4096 bytes"},
      {std::string(kMaxRequestBytes + 10, ' ') + "{\"command\": \"burst\"}\n", "bad request: longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto conn = Dial(path, deadline());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The server may close before reading all of an oversized request.
    (void)(*conn)->Write(c.sent);
    auto text = (*conn)->ReadAll(kMaxReplyBytes);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    auto reply = ReadReply(*text);
    ASSERT_TRUE(reply.ok()) << *text;
    EXPECT_EQ(reply->error.rfind(c.error, 0), 0u) << reply->error;
  }
  EXPECT_EQ(handled.load(), 0);
  expectAnswered(Command::Tracking);
}

TEST_F(ServerTest, SilentClientsDoNotKeepOthersOut) {
  // One that connects and never writes, held open throughout.
  auto silent = Dial(path, deadline(60 * base::Second));
  ASSERT_TRUE(silent.ok()) << silent.error().Message();
  expectAnswered(Command::Tracking);

  // A hundred at once, then a good client.
  std::vector<std::unique_ptr<Connection>> crowd;
  for (int i = 0; i < 100; ++i) {
    // A pipe's places fill up: the rest give up at once.
    auto c = Dial(path, deadline(10 * base::Millisecond));
    if (c.ok()) crowd.push_back(std::move(*c));
  }
  EXPECT_GE(crowd.size(), static_cast<std::size_t>(kMaxClients - 1));
  expectAnswered(Command::Sources);
  EXPECT_EQ(handled.load(), 2);

  // The silent one gets nothing: it is dropped without a reply.
  auto nothing = (*silent)->ReadAll(kMaxReplyBytes);
  if (nothing.ok()) {
    EXPECT_EQ(*nothing, "");
  }
}

// Every place taken by clients that connect and never write, with their
// deadline far away: newcomers are answered all the same, in the place of
// one of them, and none of them reaches the handler.
TEST_F(ServerTest, ANewcomerTakesThePlaceOfASilentClient) {
  ServerOptions opts;
  opts.requestTimeout = 120 * base::Second;
  start(opts);
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < kMaxClients; ++i) {
    auto c = Dial(path, deadline());
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    silent.push_back(std::move(*c));
  }
  expectAnswered(Command::Tracking);
  expectAnswered(Command::Sources);
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(ServerTest, TheChannelIsTheServersAlone) {
  // A second server on the same channel is refused while the first runs.
  auto second = Listen(path, [](const Request&) { return std::string("{}\n"); },
                       logging::Logger::New(std::make_shared<NullWriter>(), false));
  EXPECT_FALSE(second.ok());
  expectAnswered(Command::Tracking);
  // Once it is gone nothing listens, and a new one may take its place.
  server.reset();
  auto gone = Call(path, RequestLine(Command::Tracking), 2 * base::Second);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(base::ErrorKind::NotExist)) << gone.error().Message();
  SetUp();
  expectAnswered(Command::Sources);
}

// The fixture's server holds the channel first. Another that wants it
// tries again every 10 s (on a clock of the test's own), says so again at
// most once an hour, and has the channel as soon as it is free.
TEST_F(ServerTest, ATakenChannelIsTriedAgainUntilItIsFree) {
  auto clock = std::make_shared<base::ManualClock>();
  auto out = std::make_shared<test::CaptureWriter>();
  RetryOptions opts;
  opts.clock = clock;
  const base::Instant start = clock->Now();
  auto ours = ListenRetrying(path, [](const Request&) { return std::string("{\"ours\": true}\n"); },
                             logging::Logger::New(out, false, clock), opts);
  const std::string warn = "[WARN] control channel " + path + ": ";
  const std::string served = "[INFO] control channel listening on " + path + "\n";
  EXPECT_EQ(out->Count(warn), 1) << out->Text();
  EXPECT_TRUE(out->Contains("; horolinctl cannot reach this daemon\n")) << out->Text();

  // Moves the clock on by the tries' interval whenever the trying thread
  // sleeps, until done (false when that takes a minute of real time).
  const auto advanceUntil = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (clock->Sleepers() == 0) {
        std::this_thread::yield();
        continue;
      }
      // Not before the hour is up.
      if (clock->Now() - start < base::Hour) {
        EXPECT_EQ(out->Count(warn), 1) << out->Text();
      }
      clock->Advance(opts.every);
    }
    return true;
  };
  ASSERT_TRUE(advanceUntil([&] { return out->Count(warn) == 2; })) << out->Text();
  EXPECT_GE(clock->Now() - start, base::Hour);
  EXPECT_FALSE(out->Contains(served)) << out->Text();
  expectAnswered(Command::Tracking);  // still the fixture's

  server.reset();
  ASSERT_TRUE(advanceUntil([&] { return out->Contains(served); })) << out->Text();
  auto reply = Call(path, RequestLine(Command::Tracking), 10 * base::Second);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(*reply, "{\"ours\": true}\n");
  EXPECT_EQ(out->Count(warn), 2) << out->Text();
  EXPECT_EQ(out->Count(served), 1) << out->Text();
}

// A channel that is free is had at once, and said so once.
TEST(ControlServer, AFreeChannelIsHadAtOnce) {
  test::TempDir dir;
#if defined(_WIN32)
  const std::string path = ChannelPath("horolin-test-free-" + std::to_string(GetCurrentProcessId()));
#else
  const std::string path = base::JoinPath(dir.path(), "ctl.sock");
#endif
  auto out = std::make_shared<test::CaptureWriter>();
  auto s = ListenRetrying(path, [](const Request&) { return std::string("{}\n"); },
                          logging::Logger::New(out, false));
  EXPECT_EQ(out->Lines(), "[INFO] control channel listening on " + path + "\n");
  auto reply = Call(path, RequestLine(Command::Tracking), 10 * base::Second);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(*reply, "{}\n");
}

#if !defined(_WIN32)
TEST(ControlServer, LeavesOtherFilesAlone) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "not-a-socket");
  ASSERT_TRUE(base::WriteFile(path, "keep me\n").ok());
  auto s = Listen(path, [](const Request&) { return std::string("{}\n"); },
                  logging::Logger::New(std::make_shared<NullWriter>(), false));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("is not a socket"), std::string::npos) << s.error().Message();
  EXPECT_EQ(*base::ReadFile(path), "keep me\n");
}

// The socket file is open to every user whatever the umask, and has that
// mode from the moment it exists: no change of mode follows on its name,
// which someone could have swapped for a link by then.
TEST(ControlServer, TheSocketIsMadeWithItsMode) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(base::Sprintf("umask %03o", static_cast<unsigned>(mask)));
    test::TempDir dir;
    const std::string path = base::JoinPath(dir.path(), "ctl.sock");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_ATTRIB), 0);
    const mode_t old = ::umask(mask);
    auto s = Listen(path, [](const Request&) { return std::string("{}\n"); },
                    logging::Logger::New(std::make_shared<NullWriter>(), false));
    // The process's own umask is left as it was.
    EXPECT_EQ(::umask(old), mask);
    ASSERT_TRUE(s.ok()) << s.error().Message();

    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        events.push_back(std::string((e->mask & IN_CREATE) != 0 ? "create " : "attrib ") +
                         (e->len > 0 ? e->name : ""));
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(watch);
    EXPECT_EQ(events, std::vector<std::string>{"create ctl.sock"});
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    auto reply = Call(path, RequestLine(Command::Tracking), 10 * base::Second);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(*reply, "{}\n");
  }
}
#endif

}  // namespace
}  // namespace horolin::control
