/*
 * Drives a Logger against in-memory writers and real temporary files and compares the text that
 * comes out. A Recorder stands in for the stream or the error stream and keeps one element per
 * Write, so a test can count writes as well as read them; a Flaky stands in for a log file whose
 * writes can be made to fail. Lines go to the stream until SetFile or UseFile puts a file in its
 * place, and trouble with that file goes to the error stream and the hook. Timestamps are cut off
 * before comparing, except where a manual clock makes them predictable.
 */
#include "internal/logging/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/fulldisk.h"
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
  // Copies the list without emptying it, so counts add up over a test: a second call returns the
  // earlier writes again.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// The stamp has 23 characters and a space follows it, hence 24. substr throws on anything shorter.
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
  // regex_match has to fit the whole string, so this also proves that one newline ends the line
  // and nothing follows it.
  EXPECT_TRUE(std::regex_match(
      w[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] hello 42\n)")))
      << w[0];
  EXPECT_EQ(Body(w[1]), "[DEBUG] dbg x\n");
  EXPECT_EQ(Body(w[2]), "[WARN] w\n");
  EXPECT_EQ(Body(w[3]), "[ERROR] two\nlines\n");  // one write, one timestamp
  // The manual clock has not moved since the line was logged, so it still reads the instant of the
  // stamp.
  EXPECT_EQ(w[0].substr(0, 23), base::FormatLogTimestamp(base::ToLocal(clock->Now())));
}

TEST(Logger, MillisecondsAreCut) {
  auto rec = std::make_shared<Recorder>();
  // 999999999 ns is 999.999999 ms: rounding would carry into the next second and show .000.
  auto clock = std::make_shared<base::ManualClock>(
      base::Instant::FromUnixNanos(1700000000 * base::Second + 999999999));
  Logger::New(rec, true, clock)->Infof("x");
  // The date, a space and the time to the second take 10 + 1 + 8 = 19 characters, so the dot is at
  // index 19.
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
  // Each thread logs one letter only, so a line with parts of both would equal neither expected
  // body.
  const std::string a(300, 'a'), b(300, 'b');
  std::thread t1([&] { for (int i = 0; i < 200; ++i) log->Infof("%s", a.c_str()); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) log->Infof("%s", b.c_str()); });
  t1.join();
  t2.join();
  const auto w = rec->Take();
  // One write for each of the 2 x 200 lines. The order between the threads is left open.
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

  // The folder "missing" was not created, so the open fails and the logger has to stay on the
  // stream.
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
  // Skips the 9 old bytes and the 24 of the new line's stamp.
  EXPECT_EQ(text->substr(9 + 24), "[INFO] to file\n");

  // A second SetFile that fails must not write to the closed file.
  ASSERT_FALSE(log->SetFile(base::JoinPath(base::JoinPath(dir.path(), "missing"), "y.log")));
  // A failed SetFile leaves the logger on the stream, not on the file that worked before: the
  // count goes from 1 to 2.
  log->Infof("back");
  const auto w = rec->Take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(Body(w[1]), "[INFO] back\n");
}

// A file that stops taking lines and takes them again, on demand.
class Flaky final : public base::Writer {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu);
    // Refuses the write as a whole and keeps no part of it, so text only ever holds complete
    // writes.
    if (failing) return false;
    text.append(data);
    return true;
  }
  std::mutex mu;
  bool failing = false;
  std::string text;
};

TEST(Logger, FileThatCannotBeWrittenIsReportedOnceAndAgainWhenItRecovers) {
  auto stream = std::make_shared<Recorder>();
  auto errors = std::make_shared<Recorder>();
  auto file = std::make_shared<Flaky>();
  std::vector<std::string> hook;
  auto log = Logger::New(stream, true);
  log->SetErrorStream(errors);
  // The lambda refers to hook, which is declared before log and therefore destroyed after it.
  log->SetTroubleHook([&](bool failing, const std::string& m) {
    hook.push_back((failing ? "failing: " : "recovered: ") + m);
  });
  log->UseFile("h.log", file);
  log->Infof("one");
  file->failing = true;
  // The first failure is reported; the other two only raise the count that the recovery message
  // gives.
  for (int i = 0; i < 3; ++i) log->Infof("lost %d", i);
  file->failing = false;
  log->Infof("two");
  log->Infof("three");

  const std::string down = "cannot write log file h.log; lines are lost until it can be written again";
  const std::string up = "log file h.log can be written again; 3 lines were lost";
  EXPECT_EQ(hook, (std::vector<std::string>{"failing: " + down, "recovered: " + up}));
  const auto e = errors->Take();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(Body(e[0]), "[ERROR] " + down + "\n");
  EXPECT_EQ(Body(e[1]), "[INFO] " + up + "\n");
  EXPECT_TRUE(stream->Take().empty());  // the file's trouble never sends lines elsewhere
  // The file shows the gap where it is.
  std::vector<std::string> lines;
  // Relies on every line ending in a newline, since the next start is taken from where one was
  // found.
  for (std::size_t p = 0; p < file->text.size();) {
    const std::size_t nl = file->text.find('\n', p);
    lines.push_back(file->text.substr(p + 24, nl - p - 24));
    p = nl + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] one", "[WARN] " + up, "[INFO] two", "[INFO] three"}));

  // A file that is set afresh starts with a clean slate; a hook taken away
  // is no longer called.
  log->SetTroubleHook(nullptr);
  file->failing = true;
  log->UseFile("other.log", file);
  log->Infof("x");
  log->Infof("y");
  EXPECT_EQ(hook.size(), 2u);
  // Two reports from h.log plus one for other.log: both x and y fail, but they are told once.
  ASSERT_EQ(errors->Take().size(), 3u);
}

// A table goes out in one write, every line with the same time, and a file
// that refuses it counts each of its lines as lost.
TEST(Logger, InfoLinesIsOneWriteOfWholeLines) {
  auto rec = std::make_shared<Recorder>();
  auto clock = std::make_shared<base::ManualClock>();
  auto log = Logger::New(rec, true, clock);
  log->InfoLines({"status: a", " * b", " * c"});
  // An empty table must not produce an empty line or an empty write.
  log->InfoLines({});
  const auto w = rec->Take();
  ASSERT_EQ(w.size(), 1u);
  const std::string stamp = base::FormatLogTimestamp(base::ToLocal(clock->Now()));
  EXPECT_EQ(w[0], stamp + " [INFO] status: a\n" + stamp + " [INFO]  * b\n" + stamp + " [INFO]  * c\n");

  auto file = std::make_shared<Flaky>();
  auto errors = std::make_shared<Recorder>();
  log->SetErrorStream(errors);
  log->UseFile("h.log", file);
  file->failing = true;
  // A refused table of 3 lines and a refused single line make 4 lost lines, although only two
  // writes failed.
  log->InfoLines({"x", "y", "z"});
  log->Infof("w");
  file->failing = false;
  log->Infof("back");
  const auto e = errors->Take();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(Body(e[1]), "[INFO] log file h.log can be written again; 4 lines were lost\n");
}

#ifndef _WIN32
TEST(Logger, FullDiskIsReportedOnStandardErrorOnce) {
  auto stream = std::make_shared<Recorder>();
  auto errors = std::make_shared<Recorder>();
  auto log = Logger::New(stream, true);
  log->SetErrorStream(errors);
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "horolin.log");
  ASSERT_TRUE(log->SetFile(path));
  {
    // The shortage lasts as long as this object, so the braces end it before the results are read.
    test::FullDisk full;
    for (int i = 0; i < 5; ++i) log->Warnf("line %d", i);
  }
  const auto e = errors->Take();
  // Nothing is logged after the block, so no recovery notice joins the one report.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(Body(e[0]),
            "[ERROR] cannot write log file " + path + "; lines are lost until it can be written again\n");
  EXPECT_TRUE(stream->Take().empty());
}

// A write cut short by a full disk leaves a fragment of a line; the notice
// that the file takes lines again starts on a line of its own.
TEST(Logger, RecoveryNoticeStartsOnANewLine) {
  test::TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "horolin.log");
  auto log = Logger::New(std::make_shared<Recorder>(), true);
  log->SetErrorStream(std::make_shared<Recorder>());
  ASSERT_TRUE(log->SetFile(path));
  log->Infof("one");
  {
    // Leaves room for 10 bytes after the first line, so the next one is cut within its stamp.
    test::FullDisk full(static_cast<rlim_t>(std::filesystem::file_size(path) + 10));
    log->Infof("two, which does not fit");
  }
  log->Infof("three");
  const std::string text = *base::ReadFile(path);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    // Keeps the stamp here, because the fragment is shorter than 24 characters and could not be
    // cut like the others.
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0].substr(24), "[INFO] one");
  EXPECT_EQ(lines[1].size(), 10u) << "the fragment stays as it was";
  // The line that was written in part counts as lost.
  EXPECT_EQ(lines[2].substr(24), "[WARN] log file " + path + " can be written again; 1 lines were lost");
  EXPECT_EQ(lines[3].substr(24), "[INFO] three");
}
#endif

}  // namespace
}  // namespace horolin::logging
