/*
 * Exercises the file and path helpers of internal/base/io.h on the real file system: writing,
 * appending, renaming, making folders, reading regular files up to a limit, and taking paths
 * apart. Each test that touches the disk makes a TempDir and builds the files it needs there, so
 * none relies on what another left behind. Where an error ends in the system's own wording, only
 * the start of its message is compared.
 */
#include "internal/base/io.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include "tests/support/testdir.h"

namespace horolin::base {
namespace {

TEST(Files, WriteReadRenameAppend) {
  test::TempDir dir;
  const std::string a = JoinPath(dir.path(), "a.txt");
  // The bytes c3 a9 are é in UTF-8, so the rename and the read below also go through a name
  // outside ASCII.
  const std::string b = JoinPath(dir.path(), "Jos\xc3\xa9.txt");
  ASSERT_TRUE(WriteFile(a, "one\n"));
  auto w = OpenAppend(a);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Write("two\n"));
  w = OpenAppend(a);  // reopening never truncates
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Write("three\n"));
  ASSERT_TRUE(WriteFile(b, "old"));
  // The writer in w is still alive here, so the rename has to succeed before the appender on a is
  // destroyed.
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
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().Message().rfind("open " + p + ": ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(OpenAppend(p));
  // OpenAppend makes a missing file but not a missing folder: the same call fails before this line
  // and succeeds after it.
  ASSERT_TRUE(MkdirAll(DirName(p)));
  EXPECT_TRUE(OpenAppend(p));
}

#ifdef _WIN32
// A folder made here has an access list of its own, not the one of the
// folder above it: under C:\ProgramData that one lets users write.
TEST(Files, MadeFoldersHaveTheirOwnAccessList) {
  test::TempDir dir;
  const std::string sub = JoinPath(JoinPath(dir.path(), "state"), "nts");
  ASSERT_TRUE(MkdirAll(sub));
  // One MkdirAll call made both levels, and the one in between must get the same list as the last.
  for (const std::string& p : {DirName(sub), sub}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring wide(p.begin(), p.end());
    ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    const std::wstring sddl(text);
    // sddl holds a copy, so both system buffers can go before the checks below, which may leave
    // the test early.
    LocalFree(text);
    LocalFree(sd);
    // Wine answers with an access list made from the Unix mode, whatever
    // was asked for; Windows keeps the one given.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr &&
        sddl.rfind(L"D:P", 0) != 0) {
      GTEST_SKIP() << "Wine keeps no security descriptor on files";
    }
    // P marks the list as protected, so no entry is inherited from the folder above, and OICI
    // hands each entry on to files and folders made inside. The text is compared whole: the same
    // entries in another order fail too.
    EXPECT_EQ(sddl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;0x1200a9;;;BU)")
        << std::string(sddl.begin(), sddl.end());
  }
}
#endif

// Only regular files are read, and none of the others makes the open wait.
TEST(Files, OnlyRegularFilesAreOpened) {
  test::TempDir dir;
  const std::string file = JoinPath(dir.path(), "f");
  const std::string sub = JoinPath(dir.path(), "sub");
  ASSERT_TRUE(WriteFile(file, "abc"));
  ASSERT_TRUE(MkdirAll(sub));
  struct Case {
    std::string path;
    std::string message;  // empty: opens; otherwise the start of the error
  };
  std::vector<Case> cases = {
      {file, ""},
      {sub, "open " + sub + ": is a directory"},
#ifdef _WIN32
      // Wine and Windows word these differently; neither is opened for reading.
      {"NUL", "open NUL: "},
      {"CONIN$", "open CONIN$: "},
#else
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
#endif
  };
#ifdef _WIN32
  // A named pipe with a server waiting for a client: a pipe, not a file.
  const std::string pipe = "\\\\.\\pipe\\horolin-io-test-" + std::to_string(GetCurrentProcessId());
  // Widening byte by byte works because this name is plain ASCII.
  const std::wstring widePipe(pipe.begin(), pipe.end());
  HANDLE server = CreateNamedPipeW(widePipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({pipe, "open " + pipe + ": "});
#else
  // A FIFO without a writer: opening it for reading would wait for one.
  const std::string fifo = JoinPath(dir.path(), "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  cases.push_back({fifo, "open " + fifo + ": not a regular file"});
  const std::string link = JoinPath(dir.path(), "link");
  std::filesystem::create_symlink(file, link);
  // A link is judged by what it leads to, here a regular file.
  cases.push_back({link, ""});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = OpenRegularFile(c.path);
    // The limit is far above the three bytes of "abc", so a refusal here comes from the kind of
    // file, not its size.
    auto whole = ReadRegularFile(c.path, 100);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      char buf[8];
      auto n = (*r)->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      // Read does not promise a closing zero, so the text is built from the count it returned.
      EXPECT_EQ(std::string(buf, *n), "abc");
      ASSERT_TRUE(whole);
      EXPECT_EQ(*whole, "abc");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().Message(), r.error().Message());
    }
  }
#ifdef _WIN32
  // The pipe's name lasts only while a handle to it is open; closed before the loop, the case
  // would test a missing path instead.
  CloseHandle(server);
#endif
  auto missing = OpenRegularFile(JoinPath(dir.path(), "missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
}

TEST(Files, ReadRegularFileStopsAtItsLimit) {
  test::TempDir dir;
  const std::string p = JoinPath(dir.path(), "f");
  ASSERT_TRUE(WriteFile(p, std::string(5000, 'x')));
  auto exact = ReadRegularFile(p, 5000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 5000u);
  // The limit is inclusive: 5000 bytes pass at 5000, while at 4999 the result is an error, not the
  // first 4999 bytes.
  auto over = ReadRegularFile(p, 4999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "read " + p + ": more than 4999 bytes");
  ASSERT_TRUE(WriteFile(p, ""));
  // A limit of 0 still admits an empty file, which reads as empty text rather than as a failure.
  auto empty = ReadRegularFile(p, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(Paths, DirJoinAbs) {
#ifdef _WIN32
  EXPECT_EQ(DirName("C:\\horolin\\horolin.exe"), "C:\\horolin");
  // The root keeps its separator, since "C:" alone means the current folder of that drive.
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
  // DirName gives "." for a bare name, so any other answer shows that AbsPath put a folder in
  // front. The file x.cfg need not exist.
  EXPECT_NE(DirName(*abs), ".");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  // Only a part of the name is compared, which leaves room for a suffix such as .exe, but the
  // program holding this test must keep base_test in its name.
  EXPECT_NE(BaseName(*exe).find("base_test"), std::string::npos);
}

}  // namespace
}  // namespace horolin::base
