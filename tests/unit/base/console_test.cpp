#include "internal/base/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/text.h"

#ifdef _WIN32
#include <windows.h>

#include "internal/base/win.h"
#include "tests/support/testdir.h"
#endif

namespace horolin::base {
namespace {

// A stream that records which way each write took.
class FakeStream final : public StdStream {
 public:
  explicit FakeStream(bool console) : console_(console) {}
  bool IsConsole() override {
    ++asked;
    return console_;
  }
  bool WriteWide(std::u16string_view text) override {
    wide.emplace_back(text);
    return ok;
  }
  bool WriteBytes(std::string_view data) override {
    bytes.emplace_back(data);
    return ok;
  }
  int asked = 0;
  bool ok = true;
  std::vector<std::u16string> wide;
  std::vector<std::string> bytes;

 private:
  bool console_;
};

const std::string kText = "2025-03-01 14:05:09.123 [INFO] delay=1.5\xc2\xb5s C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5 \xf0\x9f\x95\x90\n";

TEST(Console, AConsoleGetsWideTextAndAFileOrPipeTheBytes) {
  auto console = std::make_shared<FakeStream>(true);
  const auto cw = NewStdWriter(console);
  EXPECT_TRUE(cw->Write(kText));
  EXPECT_TRUE(cw->Write("second\n"));
  EXPECT_TRUE(console->bytes.empty());
  ASSERT_EQ(console->wide.size(), 2u);
  EXPECT_EQ(console->wide[0], u"2025-03-01 14:05:09.123 [INFO] delay=1.5\u00b5s C:\\Users\\J\u00fcrgen\\\u65e5 \U0001F550\n");
  EXPECT_EQ(console->wide[1], u"second\n");

  auto pipe = std::make_shared<FakeStream>(false);
  const auto pw = NewStdWriter(pipe);
  EXPECT_TRUE(pw->Write(kText));
  EXPECT_TRUE(pipe->wide.empty());
  EXPECT_EQ(pipe->bytes, std::vector<std::string>{kText});

  // Asked once, when the writer is made, not on every line.
  EXPECT_EQ(console->asked, 1);
  EXPECT_EQ(pipe->asked, 1);

  console->ok = false;
  pipe->ok = false;
  EXPECT_FALSE(cw->Write("x\n"));
  EXPECT_FALSE(pw->Write("x\n"));
}

// Long text goes to the console in bounded pieces that never split a
// surrogate pair and together are the whole text.
TEST(Console, LongWideTextInWholePieces) {
  // Astral characters (4 UTF-8 bytes, 2 UTF-16 units) after an odd prefix,
  // so that a pair straddles every piece boundary.
  std::string text = "a";
  for (int i = 0; i < 3 * static_cast<int>(kMaxWidePiece); ++i) text += "\xf0\x9f\x95\x90";
  auto console = std::make_shared<FakeStream>(true);
  ASSERT_TRUE(NewStdWriter(console)->Write(text));
  ASSERT_GT(console->wide.size(), 1u);
  std::u16string joined;
  for (const std::u16string& piece : console->wide) {
    EXPECT_LE(piece.size(), kMaxWidePiece);
    ASSERT_FALSE(piece.empty());
    EXPECT_FALSE(piece.back() >= 0xD800 && piece.back() <= 0xDBFF);
    joined += piece;
  }
  EXPECT_EQ(joined, Utf8ToUtf16(text));
}

#ifdef _WIN32
// Puts h in place of standard error for one test.
struct StderrAs {
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  explicit StderrAs(HANDLE h) { SetStdHandle(STD_ERROR_HANDLE, h); }
  ~StderrAs() { SetStdHandle(STD_ERROR_HANDLE, saved); }
};

TEST(Console, WindowsStreamRedirectedToAFileIsNoConsole) {
  test::TempDir dir;
  const std::string path = dir.path() + "\\err.txt";
  HANDLE f = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  {
    StderrAs redirect(f);
    EXPECT_FALSE(StderrStream()->IsConsole());
    EXPECT_TRUE(NewStdWriter(StderrStream())->Write(kText));
  }
  CloseHandle(f);
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kText) << "the bytes stay UTF-8";
}

HANDLE openConsole() {
  return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Needs a console: ctest runs it a second time on a terminal of its own
// (with HOROLIN_TEST_CONSOLE set, so that a missing console fails).
TEST(Console, WindowsConsoleShowsEveryCharacter) {
  HANDLE con = openConsole();
  if (con == INVALID_HANDLE_VALUE) {
    if (std::getenv("HOROLIN_TEST_CONSOLE") != nullptr) FAIL() << "no console";
    GTEST_SKIP() << "no console";
  }
  {
    StderrAs redirect(con);
    EXPECT_TRUE(StderrStream()->IsConsole());
    EXPECT_TRUE(NewStdWriter(StderrStream())->Write("\nconsole: 1.5\xc2\xb5s J\xc3\xbcrgen\n"));
  }
  // What the screen shows on the line just written.
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(con, &info));
  ASSERT_GT(info.dwCursorPosition.Y, 0);
  const std::wstring want = L"console: 1.5\u00b5s J\u00fcrgen";
  std::wstring shown(want.size(), L' ');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(con, shown.data(), static_cast<DWORD>(shown.size()),
                                          COORD{0, static_cast<SHORT>(info.dwCursorPosition.Y - 1)}, &read));
  EXPECT_EQ(Narrow(shown), Narrow(want));
  CloseHandle(con);
}
#endif

}  // namespace
}  // namespace horolin::base
