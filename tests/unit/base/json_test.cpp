#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "internal/base/atomicfile.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "tests/support/json.h"
#include "tests/support/testdir.h"

namespace horolin::base {
namespace {

TEST(JSONText, Quote) {
  struct Case {
    std::string in, want, readBack;
  };
  const Case cases[] = {
      {"", "\"\"", ""},
      {"plain C:\\x", "\"plain C:\\\\x\"", "plain C:\\x"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\"", "a\nb\r\tc"},
      {std::string("nul\0x\x01\x1f\x7f", 8), "\"nul\\u0000x\\u0001\\u001f\\u007f\"",
       std::string("nul\0x\x01\x1f\x7f", 8)},
      {"µs ü 時", "\"µs ü 時\"", "µs ü 時"},
      {"bad \xff and \xe2\x82", "\"bad \xef\xbf\xbd and \xef\xbf\xbd\xef\xbf\xbd\"",
       "bad \xef\xbf\xbd and \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JSONQuote(c.in), c.want);
    auto back = test::JSONReader::Parse(JSONQuote(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->String(), c.readBack);
  }
}

TEST(JSONText, Numbers) {
  EXPECT_EQ(JSONNumber(0), "0");
  EXPECT_EQ(JSONNumber(-3), "-3");
  EXPECT_EQ(JSONNumber(0.1), "0.1");
  EXPECT_EQ(JSONNumber(1.5625), "1.5625");
  EXPECT_EQ(JSONNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(JSONNumber(std::numeric_limits<double>::quiet_NaN()), "null");
  // Any double reads back as itself.
  for (double v : {1e-5, -123.456789012345, 5e300, 2.2250738585072014e-308, 1.0 / 3}) {
    SCOPED_TRACE(v);
    auto back = test::JSONReader::Parse(JSONNumber(v));
    ASSERT_TRUE(back.has_value()) << JSONNumber(v);
    EXPECT_EQ(back->Number(), v);
  }
}

TEST(JSONText, Seconds) {
  const std::pair<Duration, const char*> cases[] = {
      {0, "0"},
      {1, "0.000000001"},
      {-1500 * Millisecond, "-1.5"},
      {2 * Second, "2"},
      {123456789012, "123.456789012"},
      {-250 * Microsecond, "-0.00025"},
      {std::numeric_limits<Duration>::max(), "9223372036.854775807"},
      {std::numeric_limits<Duration>::min(), "-9223372036.854775808"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(SecondsText(d), want);
    ASSERT_TRUE(test::JSONReader::Parse(SecondsText(d)).has_value());
  }
}

TEST(JSONText, UTC) {
  EXPECT_EQ(UTCText(Instant()), "");
  EXPECT_EQ(UTCText(Instant::FromUnixNanos(1700000000 * Second + 123999999)),
            "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(UTCText(Instant::FromUnixNanos(951782400 * Second)), "2000-02-29T00:00:00.000Z");
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
  test::TempDir dir;
  const std::string path = JoinPath(dir.path(), "status.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first\n").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second\n").ok());
  EXPECT_EQ(*ReadFile(path), "second\n");
  EXPECT_FALSE(FileExists(AtomicTempPath(path)));

  // The temporary file cannot be made: the old file stays.
  std::filesystem::create_directory(AtomicTempPath(path));
  auto st = WriteFileAtomic(path, "third\n");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("status.json.tmp"), std::string::npos) << st.error().Message();
  EXPECT_EQ(*ReadFile(path), "second\n");
  std::filesystem::remove(AtomicTempPath(path));

  // A folder that does not exist.
  const std::string missing = JoinPath(JoinPath(dir.path(), "gone"), "x.prom");
  st = WriteFileAtomic(missing, "x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::NotExist)) << st.error().Message();
  EXPECT_FALSE(FileExists(missing));

#ifndef _WIN32
  // A disk that is full: the write fails, nothing is renamed, and the
  // temporary file is removed.
  std::filesystem::create_symlink("/dev/full", AtomicTempPath(path));
  st = WriteFileAtomic(path, "fourth\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("write ", 0), 0u) << st.error().Message();
  EXPECT_EQ(*ReadFile(path), "second\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(AtomicTempPath(path))));
#endif
}

}  // namespace
}  // namespace horolin::base
