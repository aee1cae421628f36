// The bounded log file, through the logger as the run modes use it.
#include "internal/logging/rotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif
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
  auto errors = std::make_shared<test::CaptureWriter>();
  log->SetErrorStream(errors);
  ASSERT_TRUE(log->SetFile(path, RotateLimit{2 * kLine, 1}));
  lines(0, 6);
  EXPECT_EQ(errors->Count("[WARN] log rotation failed: rename " + path + " " + numbered(1) + ": "), 1)
      << errors->Text();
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

// Someone deleted or replaced the file in use, with or without a size
// bound: the next line notices, starts a new file and says so there, and
// nothing after it is lost.
TEST_F(RotateTest, AFileDeletedOrReplacedWhileInUseIsStartedAnew) {
  const std::string notice =
      "[WARN] log file " + path + " was deleted or replaced while in use; continuing in a new file";
  for (const RotateLimit limit : {RotateLimit{10 * kLine, 3}, RotateLimit{}}) {
    SCOPED_TRACE(limit.MaxBytes);
    auto errors = std::make_shared<test::CaptureWriter>();
    log->SetErrorStream(errors);
    ASSERT_TRUE(log->SetFile(path, limit));
    lines(0, 2);
    log->Close();  // Windows keeps a deleted file's name while it is open
    ASSERT_TRUE(log->SetFile(path, limit));
    ASSERT_TRUE(base::RemoveFile(path));
    if (base::FileExists(path)) {
      // Wine keeps the name of a file deleted while open, and tells nobody
      // that its deletion is pending, until the last handle is closed.
      GTEST_SKIP() << "a deleted file keeps its name while it is open here";
    }
    lines(2, 4);
    std::vector<std::string> want = range(2, 4);
    want.insert(want.begin(), notice);
    EXPECT_EQ(messages(read(path)), want);
    EXPECT_FALSE(base::FileExists(numbered(1)));
    EXPECT_TRUE(errors->Contains(notice)) << errors->Text();

    // Replaced by another file: lines go to the file that has the name.
    const std::string other = path + ".other";
    ASSERT_TRUE(base::WriteFile(other, ""));
    log->Close();
    ASSERT_TRUE(log->SetFile(path, limit));
    ASSERT_TRUE(base::RemoveFile(path));
    ASSERT_TRUE(base::Rename(other, path));
    lines(4, 5);
    want = range(4, 5);
    want.insert(want.begin(), notice);
    EXPECT_EQ(messages(read(path)), want);
    log->Close();
    ASSERT_TRUE(base::RemoveFile(path));
  }
}

// What is not a regular file is refused at once, without waiting for a
// reader (a FIFO) and without following a link to the file it names.
TEST_F(RotateTest, OnlyARegularFileIsOpened) {
  const std::string victim = base::JoinPath(dir.path(), "victim");
  ASSERT_TRUE(base::WriteFile(victim, "precious\n"));
  const std::string link = base::JoinPath(dir.path(), "link.log");
  std::error_code ec;
  std::filesystem::create_symlink(victim, link, ec);
  if (!ec) {
    auto st = log->SetFile(link, RotateLimit{});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "open " + link + ": is a symbolic link");
    log->Infof("not for the victim");
    EXPECT_EQ(read(victim), "precious\n");
  }
#ifndef _WIN32
  const std::string fifo = base::JoinPath(dir.path(), "fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto st = log->SetFile(fifo, RotateLimit{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "open " + fifo + ": not a regular file");
  st = log->SetFile("/dev/null", RotateLimit{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "open /dev/null: not a regular file");
#endif
}

// A reader that holds the file open without sharing deletion (as viewers
// that follow a log do) blocks the rename. The bound holds all the same:
// the lines are copied to ".1", the file is emptied, and this is told once
// in the file and on standard error. On Windows the reader is real; on
// Linux, where nothing blocks a rename, it is a rename that fails.
TEST_F(RotateTest, ARenameBlockedByAReaderStillKeepsTheBound) {
  auto errors = std::make_shared<test::CaptureWriter>();
  log->SetErrorStream(errors);
  std::vector<std::string> hooked;
  log->SetTroubleHook([&](bool failing, const std::string& m) {
    if (failing) hooked.push_back(m);
  });
#ifdef _WIN32
  ASSERT_TRUE(log->SetFile(path, RotateLimit{3 * kLine, 2}));
  const std::wstring wide = std::filesystem::path(path).wstring();
  HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
#else
  // Only the file in use cannot be moved.
  std::string blocked = path;
  RotateOps ops;
  ops.rename = [&](const std::string& from, const std::string& to) -> base::Status {
    if (from == blocked) return base::Error("rename " + from + " " + to + ": held by a reader");
    return base::Rename(from, to);
  };
  RotateReport report{[](const std::string& m) { return std::string(23, '0') + " [WARN] " + m + "\n"; },
                      [&](const std::string& m) {
                        errors->Write(m + "\n");
                        hooked.push_back(m);
                      }};
  auto opened = OpenRotating(path, RotateLimit{3 * kLine, 2}, report, ops);
  ASSERT_TRUE(opened);
  log->UseFile(path, *opened);
#endif
  lines(0, 20);
  // Never more than the bound and one line, and every line kept in order.
  for (const std::string& p : {path, numbered(1), numbered(2)}) {
    EXPECT_LE(std::filesystem::file_size(p), static_cast<std::uintmax_t>(4 * kLine)) << p;
  }
  EXPECT_FALSE(base::FileExists(numbered(3)));
  std::vector<std::string> got;
  for (const std::string& p : {numbered(2), numbered(1), path}) {
    for (const std::string& m : messages(read(p))) {
      if (m.rfind("[WARN] log rotation could not move " + path + " (", 0) == 0) continue;
      got.push_back(m);
    }
  }
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got, range(20 - static_cast<int>(got.size()), 20));
  EXPECT_EQ(errors->Count("log rotation could not move " + path + " ("), 1) << errors->Text();
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_NE(hooked[0].find("; its lines were copied to " + numbered(1) + " and the file emptied"),
            std::string::npos)
      << hooked[0];
#ifdef _WIN32
  CloseHandle(reader);
#else
  blocked.clear();
#endif
  // Once the reader has gone, rotation renames again.
  lines(20, 24);
  EXPECT_EQ(messages(read(path)).back(), "[INFO] line 023");
  EXPECT_LE(std::filesystem::file_size(path), static_cast<std::uintmax_t>(3 * kLine));
}

}  // namespace
}  // namespace horolin::logging
