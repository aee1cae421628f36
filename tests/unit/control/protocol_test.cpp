/*
 * Checks the control protocol in memory, with no socket or pipe opened. Request text goes through
 * ParseRequest, or through Answer, which also weighs the caller's access before a handler runs;
 * RequestBuffer collects bytes in pieces and ReplyFor turns its state into a reply. Most replies
 * are read back with ReadReply, so both ends of the protocol are held to the same format. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/control/protocol.h"
#include "internal/control/server.h"

namespace horolin::control {
namespace {

TEST(ControlProtocol, RequestsAreOneObjectNamingACommand) {
  struct Case {
    std::string line;
    std::optional<Command> want;
    std::string why;  // part of the error otherwise
  };
  // Command names are case-sensitive, and a member other than command fails the whole request. The
  // last case is kMaxRequestBytes long without a line feed; the bound counts the line feed too, so
  // this is already one byte too many.
  const std::vector<Case> cases = {
      {"{\"command\": \"tracking\"}", Command::Tracking, ""},
      {" {\"command\":\"sources\"} ", Command::Sources, ""},
      {"{\"command\": \"sourcestats\"}", Command::SourceStats, ""},
      {"{\"command\": \"burst\"}", Command::Burst, ""},
      {"{\"command\": \"makestep\"}", Command::MakeStep, ""},
      {"{\"command\": \"Tracking\"}", std::nullopt, "unknown command \"Tracking\""},
      {"{\"command\": \"shutdown\"}", std::nullopt, "unknown command"},
      {"{\"command\": 1}", std::nullopt, "not a string"},
      {"{\"command\": \"tracking\", \"as\": \"root\"}", std::nullopt, "unknown member \"as\""},
      {"{}", std::nullopt, "no command"},
      {"[\"tracking\"]", std::nullopt, "a JSON object"},
      {"{\"command\": {\"x\": 1}}", std::nullopt, "nested too deep"},
      {"tracking", std::nullopt, "bad JSON"},
      {"{\"command\": \"tracking\"", std::nullopt, "bad JSON"},
      {"{\"command\": \"tracking\"} {}", std::nullopt, "text after the value"},
      {"", std::nullopt, "bad JSON"},
      {std::string(kMaxRequestBytes, ' '), std::nullopt, "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    auto got = ParseRequest(c.line);
    // A mismatch has to stop the test here: the success branch reads *c.want, which is empty in
    // the cases meant to fail.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().Message());
    if (got.ok()) {
      EXPECT_EQ(got->command, *c.want);
      // What a client writes is what the server reads.
      const std::string line = RequestLine(*c.want);
      ASSERT_EQ(line.back(), '\n');
      // The line feed is cut off first because RequestBuffer::Line() hands a request on without
      // it.
      EXPECT_EQ(ParseRequest(line.substr(0, line.size() - 1))->command, *c.want);
    } else {
      EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << got.error().Message();
    }
  }
}

// Who may do what: SYSTEM and administrators everything, other local users
// the read-only commands, anonymous and network callers nothing at all.
TEST(ControlProtocol, AccessByCallerAndCommand) {
  struct Case {
    const char* who;
    Caller caller;
    Access want;
  };
  // Flags not named stay false. The anonymous and network flags outweigh system and admin, while
  // system alone is enough for full access without authenticated.
  const Case callers[] = {
      {"system", {.system = true}, Access::Full},
      {"administrator", {.admin = true, .authenticated = true}, Access::Full},
      {"user", {.authenticated = true}, Access::ReadOnly},
      {"unauthenticated", {}, Access::None},
      {"anonymous", {.authenticated = true, .anonymous = true}, Access::None},
      {"administrator over the network", {.admin = true, .authenticated = true, .network = true},
       Access::None},
      {"system as anonymous", {.system = true, .anonymous = true}, Access::None},
  };
  for (const Case& c : callers) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(AccessFor(c.caller), c.want);
    for (Command cmd : {Command::Tracking, Command::Sources, Command::SourceStats, Command::Burst,
                        Command::MakeStep}) {
      SCOPED_TRACE(CommandName(cmd));
      std::vector<Command> handled;
      // Answer gets c.want rather than the result of AccessFor, so a wrong access decision fails
      // its own check above and does not blur this one.
      const std::string reply = Answer(RequestLine(cmd).substr(0, RequestLine(cmd).size() - 1), c.want,
                                       [&](const Request& r) {
                                         handled.push_back(r.command);
                                         return std::string("{\"done\": true}\n");
                                       });
      const bool allowed = c.want == Access::Full || (c.want == Access::ReadOnly && !ChangesState(cmd));
      auto parsed = ReadReply(reply);
      ASSERT_TRUE(parsed.ok()) << reply;
      if (allowed) {
        // Comparing the whole vector also shows that the handler ran exactly once.
        EXPECT_EQ(handled, std::vector<Command>{cmd});
        EXPECT_EQ(parsed->error, "");
      } else {
        EXPECT_TRUE(handled.empty());
        EXPECT_TRUE(parsed->refused) << reply;
        EXPECT_NE(parsed->error, "");
      }
    }
  }
}

TEST(ControlProtocol, BadRequestsAreAnsweredAndGoNoFurther) {
  bool called = false;
  const auto handler = [&](const Request&) {
    called = true;
    return std::string("{}\n");
  };
  // An unclosed object, bytes that are not JSON, and a known command with an extra member. Full
  // access rules out a refusal as the reason the handler is not called.
  for (const char* line : {"{\"command\": \"burst\"", "\xff\xfe", "{\"command\": \"burst\", \"n\": 9}"}) {
    auto r = ReadReply(Answer(line, Access::Full, handler));
    ASSERT_TRUE(r.ok());
    // Searching back from position 0 can match only there, so this tests how the message starts.
    EXPECT_EQ(r->error.rfind("bad request: ", 0), 0u) << r->error;
    EXPECT_FALSE(r->refused);
  }
  EXPECT_FALSE(called);
}

TEST(ControlProtocol, RequestBufferEndsAtTheLineFeedOrTheBound) {
  RequestBuffer pieces;
  EXPECT_EQ(pieces.Feed("{\"comm"), RequestBuffer::State::NeedMore);
  EXPECT_EQ(pieces.Feed("and\": \"tracking\"}\r"), RequestBuffer::State::NeedMore);
  // The first line feed ends the request: the carriage return before it is dropped from Line(),
  // and the second command after it is ignored.
  EXPECT_EQ(pieces.Feed("\n{\"command\": \"burst\"}\n"), RequestBuffer::State::Complete);
  EXPECT_EQ(pieces.Line(), "{\"command\": \"tracking\"}");
  EXPECT_EQ(pieces.Feed("more"), RequestBuffer::State::Complete);  // one request per connection

  RequestBuffer big;
  EXPECT_EQ(big.Feed(std::string(kMaxRequestBytes - 1, 'x')), RequestBuffer::State::NeedMore);
  // After 4095 bytes the x is the 4096th and uses up the bound, so the line feed behind it comes
  // too late. Line() keeps just the 4096 bytes.
  EXPECT_EQ(big.Feed("x\n"), RequestBuffer::State::TooLong);
  EXPECT_EQ(big.Line().size(), kMaxRequestBytes);
  auto r = ReadReply(ReplyFor(big, Access::Full, [](const Request&) { return std::string("{}\n"); }));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->error.find("longer than 4096 bytes"), std::string::npos) << r->error;

  RequestBuffer exact;  // a line feed as its last allowed byte still ends a request
  EXPECT_EQ(exact.Feed(std::string(kMaxRequestBytes - 1, ' ') + "\n"), RequestBuffer::State::Complete);
}

TEST(ControlProtocol, RepliesReadBack) {
  auto ok = ReadReply("{\"polled_sources\": 2}\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->error, "");
  EXPECT_EQ(ok->document, "{\"polled_sources\": 2}\n");
  // An error reply still reads back as ok(): that tells only that the text was a JSON object,
  // while error and refused carry the server's answer.
  auto refused = ReadReply(ErrorReply("burst needs an administrator", true));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error, "burst needs an administrator");
  EXPECT_TRUE(refused->refused);
  EXPECT_FALSE(ReadReply("not json").ok());
  EXPECT_FALSE(ReadReply("[1]").ok());
}

// On Windows a bare name gets the pipe prefix and a full pipe path is kept as it is; elsewhere
// both forms come back unchanged.
TEST(ControlProtocol, ChannelPaths) {
#if defined(_WIN32)
  EXPECT_EQ(ChannelPath("horolin"), "\\\\.\\pipe\\horolin");
  EXPECT_EQ(ChannelPath("\\\\.\\pipe\\other"), "\\\\.\\pipe\\other");
#else
  EXPECT_EQ(ChannelPath("horolin"), "horolin");
  EXPECT_EQ(ChannelPath("/run/horolin.sock"), "/run/horolin.sock");
#endif
}

}  // namespace
}  // namespace horolin::control
