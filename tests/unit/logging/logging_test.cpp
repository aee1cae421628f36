#include "internal/logging/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/support/testdir.h"

namespace horolin::logging {
namespace {

// Records each Write call as one element.
class Recorder final : public base::Writer {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu);
    writes.emplace_back(data);
    return true;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

std::string Body(const std::string& line) { return line.substr(24); }  // after the timestamp

TEST(Logger, LineLayoutAndLevels) {
  auto rec = std::make_shared<Recorder>();
  auto clock = std::make_shared<base::ManualClock>();
  auto log = Logger::New(rec, true, clock);
  log->Infof("hello %d", 42);
  log->Debugf("dbg %s", "x");
  log->Warnf("w");
  log->Errorf("two\nlines");
  const auto w = rec->Take();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      w[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] hello 42\n)")))
      << w[0];
  EXPECT_EQ(Body(w[1]), "[DEBUG] dbg x\n");
  EXPECT_EQ(Body(w[2]), "[WARN] w\n");
  EXPECT_EQ(Body(w[3]), "[ERROR] two\nlines\n");  // one write, one timestamp
  EXPECT_EQ(w[0].substr(0, 23), base::FormatLogTimestamp(base::ToLocal(clock->Now())));
}

TEST(Logger, MillisecondsAreCut) {
  auto rec = std::make_shared<Recorder>();
  auto clock = std::make_shared<base::ManualClock>(
      base::Instant::FromUnixNanos(1700000000 * base::Second + 999999999));
  Logger::New(rec, true, clock)->Infof("x");
  EXPECT_EQ(rec->Take()[0].substr(19, 4), ".999");
}

TEST(Logger, DebugOffWritesNothing) {
  auto rec = std::make_shared<Recorder>();
  auto log = Logger::New(rec, false);
  log->Debugf("hidden");
  log->Infof("shown");
  const auto w = rec->Take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(Body(w[0]), "[INFO] shown\n");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  auto rec = std::make_shared<Recorder>();
  auto log = Logger::New(rec, true);
  const std::string a(300, 'a'), b(300, 'b');
  std::thread t1([&] { for (int i = 0; i < 200; ++i) log->Infof("%s", a.c_str()); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) log->Infof("%s", b.c_str()); });
  t1.join();
  t2.join();
  const auto w = rec->Take();
  ASSERT_EQ(w.size(), 400u);
  for (const auto& line : w) {
    const std::string body = Body(line);
    EXPECT_TRUE(body == "[INFO] " + a + "\n" || body == "[INFO] " + b + "\n");
  }
}

TEST(Logger, SetFileAppendsAndFailureKeepsStream) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "h.log");
  ASSERT_TRUE(base::WriteFile(path, "existing\n"));
  auto rec = std::make_shared<Recorder>();
  auto log = Logger::New(rec, true);

  const auto bad = log->SetFile(base::JoinPath(base::JoinPath(dir.path(), "missing"), "x.log"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing"), std::string::npos);
  log->Infof("still here");
  ASSERT_EQ(rec->Take().size(), 1u);

  ASSERT_TRUE(log->SetFile(path));
  log->Infof("to file");
  EXPECT_EQ(rec->Take().size(), 1u);  // nothing more on the stream
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 9), "existing\n");
  EXPECT_EQ(text->substr(9 + 24), "[INFO] to file\n");

  // A second SetFile that fails must not write to the closed file.
  ASSERT_FALSE(log->SetFile(base::JoinPath(base::JoinPath(dir.path(), "missing"), "y.log")));
  log->Infof("back");
  const auto w = rec->Take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(Body(w[1]), "[INFO] back\n");
}

}  // namespace
}  // namespace horolin::logging
