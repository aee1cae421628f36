// The bounded log file, through the logger as the run modes use it.
#include "internal/logging/rotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "tests/support/capture.h"
#include "tests/support/testdir.h"

namespace horolin::logging {
namespace {

// Every line "<23-byte stamp> [INFO] line NNN\n" is 40 bytes long.
constexpr std::int64_t kLine = 40;

struct RotateTest : ::testing::Test {
  test::TempDir dir;
  std::string path = base::JoinPath(dir.path(), "horolin.log");
  std::shared_ptr<Logger> log =
      Logger::New(std::make_shared<test::CaptureWriter>(), true, std::make_shared<base::ManualClock>());

  std::string numbered(int n) { return base::Sprintf("%s.%d", path.c_str(), n); }
  std::string read(const std::string& p) {
    auto r = base::ReadFile(p);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
  }
  void lines(int from, int to) {
    for (int i = from; i < to; ++i) log->Infof("line %03d", i);
  }
  // The message of each line in the text, in order.
  static std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos + 24, nl - pos - 24));
      pos = nl + 1;
    }
    return out;
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(base::Sprintf("[INFO] line %03d", i));
    return out;
  }
};

// At the boundary: a file holds exactly as many whole lines as fit, the
// next line starts the next file, and the files read oldest to newest give
// every line once, in order.
TEST_F(RotateTest, NoLineLostOrDuplicatedAtTheBoundary) {
  ASSERT_TRUE(log->SetFile(path, RotateLimit{3 * kLine, 100}));
  lines(0, 3);
  EXPECT_FALSE(base::FileExists(numbered(1))) << "a file exactly at the limit is not rotated";
  EXPECT_EQ(read(path).size(), static_cast<std::size_t>(3 * kLine));
  lines(3, 4);
  EXPECT_EQ(messages(read(numbered(1))), range(0, 3));
  EXPECT_EQ(messages(read(path)), range(3, 4));

  lines(4, 20);
  std::string all;
  for (int n = 6; n >= 1; --n) {
    const std::string text = read(numbered(n));
    EXPECT_EQ(text.size(), static_cast<std::size_t>(3 * kLine)) << n;
    all += text;
  }
  EXPECT_FALSE(base::FileExists(numbered(7)));
  all += read(path);
  EXPECT_EQ(messages(all), range(0, 20));
}

TEST_F(RotateTest, KeepsAtMostKeepOldFiles) {
  ASSERT_TRUE(log->SetFile(path, RotateLimit{2 * kLine, 2}));
  lines(0, 11);  // files of lines 0-1, 2-3, ..., 8-9 and 10
  EXPECT_EQ(messages(read(numbered(2))), range(6, 8));
  EXPECT_EQ(messages(read(numbered(1))), range(8, 10));
  EXPECT_EQ(messages(read(path)), range(10, 11));
  EXPECT_FALSE(base::FileExists(numbered(3)));
}

TEST_F(RotateTest, AnExistingFileCountsAndALongLineGoesAlone) {
  ASSERT_TRUE(base::WriteFile(path, std::string(2 * kLine, 'x')));
  ASSERT_TRUE(log->SetFile(path, RotateLimit{3 * kLine, 5}));
  lines(0, 1);  // fits after the old bytes
  EXPECT_FALSE(base::FileExists(numbered(1)));
  lines(1, 2);
  EXPECT_EQ(read(numbered(1)).size(), static_cast<std::size_t>(3 * kLine));
  log->Infof("%s", std::string(10 * kLine, 'y').c_str());
  lines(2, 3);
  EXPECT_EQ(messages(read(numbered(2))), range(1, 2));
  EXPECT_EQ(read(numbered(1)).size(), static_cast<std::size_t>(10 * kLine + 24 + 7 + 1));
  EXPECT_EQ(messages(read(path)), range(2, 3));
}

TEST_F(RotateTest, NoLimitOnlyAppends) {
  ASSERT_TRUE(log->SetFile(path, RotateLimit{}));
  lines(0, 50);
  EXPECT_FALSE(base::FileExists(numbered(1)));
  EXPECT_EQ(messages(read(path)), range(0, 50));
}

// A rotation that cannot be done (here ".1" is a folder in the way) keeps
// every line in the current file, says so once per reason, and the next
// write after the cause is gone rotates as usual.
TEST_F(RotateTest, AFailedRotationLosesNothingAndIsToldOnce) {
  std::filesystem::create_directories(std::filesystem::path(numbered(1)) / "inside");
  ASSERT_TRUE(log->SetFile(path, RotateLimit{2 * kLine, 1}));
  lines(0, 6);
  std::vector<std::string> got = messages(read(path));
  ASSERT_EQ(got.size(), 7u) << read(path);
  EXPECT_EQ(got[2].rfind("[WARN] log rotation failed: rename " + path + " " + numbered(1) + ": ", 0), 0u)
      << got[2];
  got.erase(got.begin() + 2);
  EXPECT_EQ(got, range(0, 6));

  std::filesystem::remove_all(numbered(1));
  lines(6, 7);
  EXPECT_EQ(messages(read(numbered(1))).size(), 7u);
  EXPECT_EQ(messages(read(path)), range(6, 7));

  // A new failure after a success is told again.
  ASSERT_TRUE(base::RemoveFile(numbered(1)));
  std::filesystem::create_directories(std::filesystem::path(numbered(1)) / "inside");
  lines(7, 9);
  got = messages(read(path));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].rfind("[WARN] log rotation failed: ", 0), 0u) << got[2];
}

#ifndef _WIN32
// Someone deleted the file in use: the next rotation starts a new one
// instead of failing for ever on the missing file.
TEST_F(RotateTest, AFileDeletedWhileInUseIsStartedAnew) {
  ASSERT_TRUE(log->SetFile(path, RotateLimit{2 * kLine, 3}));
  lines(0, 2);
  ASSERT_TRUE(base::RemoveFile(path));
  lines(2, 4);
  EXPECT_EQ(messages(read(path)), range(2, 4));
  EXPECT_FALSE(base::FileExists(numbered(1)));
}
#endif

}  // namespace
}  // namespace horolin::logging
