#include "internal/base/io.h"

#include <gtest/gtest.h>

#include "tests/support/testdir.h"

namespace horolin::base {
namespace {

TEST(Files, WriteReadRenameAppend) {
  test::TempDir dir;
  const std::string a = JoinPath(dir.path(), "a.txt");
  const std::string b = JoinPath(dir.path(), "Jos\xc3\xa9.txt");
  ASSERT_TRUE(WriteFile(a, "one\n"));
  auto w = OpenAppend(a);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Write("two\n"));
  w = OpenAppend(a);  // reopening never truncates
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Write("three\n"));
  ASSERT_TRUE(WriteFile(b, "old"));
  ASSERT_TRUE(Rename(a, b));  // replaces an existing target
  EXPECT_FALSE(FileExists(a));
  auto got = ReadFile(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "one\ntwo\nthree\n");
}

TEST(Files, MissingFileIsNotExist) {
  test::TempDir dir;
  const std::string p = JoinPath(JoinPath(dir.path(), "nodir"), "x");
  auto r = ReadFile(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(r.error().Message().rfind("open " + p + ": ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(OpenAppend(p));
  ASSERT_TRUE(MkdirAll(DirName(p)));
  EXPECT_TRUE(OpenAppend(p));
}

TEST(Paths, DirJoinAbs) {
#ifdef _WIN32
  EXPECT_EQ(DirName("C:\\horolin\\horolin.exe"), "C:\\horolin");
  EXPECT_EQ(DirName("C:\\horolin.exe"), "C:\\");
  EXPECT_EQ(BaseName("C:\\x/y\\horolin.exe"), "horolin.exe");
  EXPECT_EQ(JoinPath("C:\\horolin", "horolin.cfg"), "C:\\horolin\\horolin.cfg");
#else
  EXPECT_EQ(DirName("/opt/horolin/horolin"), "/opt/horolin");
  EXPECT_EQ(DirName("/horolin"), "/");
  EXPECT_EQ(BaseName("/a\\b/horolin"), "horolin");
  EXPECT_EQ(JoinPath("/opt", "horolin.cfg"), "/opt/horolin.cfg");
#endif
  EXPECT_EQ(DirName("horolin"), ".");
  auto abs = AbsPath("x.cfg");
  ASSERT_TRUE(abs);
  EXPECT_EQ(BaseName(*abs), "x.cfg");
  EXPECT_NE(DirName(*abs), ".");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_NE(BaseName(*exe).find("base_test"), std::string::npos);
}

}  // namespace
}  // namespace horolin::base
