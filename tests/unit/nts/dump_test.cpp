#include "internal/nts/dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/testdir.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace horolin::nts {
namespace {

// The two keys differ in each byte (c2s runs 0x00 to 0x1F, s2c runs 0xF0 down to 0xD1), so a codec
// that swapped them would fail the round trip. The cookies have unlike lengths, 100 and 3, so one
// fixed length cannot pass either.
Dump sample() {
  Dump d;
  d.name = "ntp.example";
  d.ke = "ntp.example:4460";
  d.ntp = "192.0.2.7:123";
  d.keUnixNanos = 1700000000123456789;
  for (std::size_t i = 0; i < 32; ++i) {
    d.c2s[i] = static_cast<std::uint8_t>(i);
    d.s2c[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  d.cookies = {Bytes(100, 0xAB), Bytes{1, 2, 3}};
  return d;
}

TEST(Dump, RoundTrip) {
  const Dump d = sample();
  auto back = DecodeDump(EncodeDump(d));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->name, d.name);
  EXPECT_EQ(back->ke, d.ke);
  EXPECT_EQ(back->ntp, d.ntp);
  EXPECT_EQ(back->keUnixNanos, d.keUnixNanos);
  EXPECT_EQ(back->c2s, d.c2s);
  EXPECT_EQ(back->s2c, d.s2c);
  EXPECT_EQ(back->cookies, d.cookies);
  EXPECT_EQ(back->server, "");

  // The server the key exchange named, when it named one.
  Dump named = d;
  named.server = "time.example:4123";
  back = DecodeDump(EncodeDump(named));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->server, "time.example:4123");
}

TEST(Dump, DamagedFilesRefused) {
  const std::string good = EncodeDump(sample());
  auto without = [&](const std::string& key) {
    std::string t = good;
    const std::size_t at = t.find("\n" + key + " ");
    // The match starts at the newline before the key. With newlines at 10 and 30, this erases 20
    // characters from 11 on, so the line goes together with its own ending and no blank line is
    // left to be refused instead.
    t.erase(at + 1, t.find('\n', at + 1) - at);
    return t;
  };
  std::string badHex = good;
  badHex[badHex.find("c2s ") + 4] = 'x';
  std::string shortKey = good;
  // Two hex digits are one byte, so the key stays well-formed hex but is a byte short.
  shortKey.erase(shortKey.find("c2s ") + 4, 2);
  const std::string cases[] = {
      "",
      "something else\n",
      good.substr(0, good.size() - 1),  // cut inside the last line
      without("c2s"),
      without("time"),
      without("ntp"),
      badHex,
      shortKey,
      good + "extra line\n",
      good + "cookie \n",
      good.substr(0, good.find("time ")) + "time -5" + good.substr(good.find("\n", good.find("time "))),
      good.substr(0, good.find("time ")) + "time 9223372036854775807" +
          good.substr(good.find("\n", good.find("time "))),
  };
  for (const std::string& c : cases) EXPECT_FALSE(DecodeDump(c).ok()) << c;
}

TEST(Dump, FileNames) {
  EXPECT_EQ(DumpFileName("ntp.example", "192.0.2.7"), "ntp.example_192.0.2.7.nts");
  // Slashes and colons each become one underscore while dots stay, so the ".." is left inside a
  // single file name and cannot climb out of the folder.
  EXPECT_EQ(DumpFileName("time/../x", "2001:db8::1"), "time_.._x_2001_db8__1.nts");
}

TEST(Dump, PrivateDir) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/nts";
  ASSERT_TRUE(MakePrivateDir(dir).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(MakePrivateDir(dir).ok());  // again, existing
  const std::string file = tmp.path() + "/file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_FALSE(MakePrivateDir(file).ok());
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(MakePrivateDir(dir).ok());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#else
  // A protected DACL of two entries, both inherited by what the folder holds.
  std::wstring path(dir.begin(), dir.end());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::wstring sddl(text);
  LocalFree(text);
  LocalFree(sd);
  // Wine keeps no security descriptor on files here; it answers with its
  // default. Windows does.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr &&
      sddl.rfind(L"D:P", 0) != 0) {
    GTEST_SKIP() << "Wine keeps no security descriptor on files: " << std::string(sddl.begin(), sddl.end());
  }
  EXPECT_EQ(sddl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << std::string(sddl.begin(), sddl.end());
#endif
}

#ifdef _WIN32
// A dump folder with a file in it that everyone may write: the folder is
// refused and the file is not read. (Wine keeps an access list as the Unix
// mode, and only as far as that mode can say it.)
TEST(Dump, WritableFilesRefused) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "\\nts";
  ASSERT_TRUE(MakePrivateDir(dir).ok());
  const std::string file = dir + "\\x.nts";
  ASSERT_TRUE(WritePrivateFile(file, EncodeDump(sample())).ok());
  auto own = ReadPrivateFile(file, kMaxDumpSize);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  // As a restart finds them: still the service's alone.
  ASSERT_TRUE(MakePrivateDir(dir).ok());
  own = ReadPrivateFile(file, kMaxDumpSize);
  ASSERT_TRUE(own.ok()) << own.error().Message();

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  auto openToAll = [&](const std::string& path) {
    std::wstring wide(path.begin(), path.end());
    return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
  };
  ASSERT_EQ(openToAll(file), static_cast<DWORD>(ERROR_SUCCESS));
  auto got = ReadPrivateFile(file, kMaxDumpSize);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), file + " can be written by S-1-1-0");
  const base::Status st = MakePrivateDir(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "ntsdumpdir " + dir + ": x.nts can be written by S-1-1-0");

  // A folder that exists and everyone may write is refused, not taken over.
  const std::string open = tmp.path() + "\\open";
  ASSERT_TRUE(CreateDirectoryW(std::wstring(open.begin(), open.end()).c_str(), nullptr));
  ASSERT_EQ(openToAll(open), static_cast<DWORD>(ERROR_SUCCESS));
  const base::Status refused = MakePrivateDir(open);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "ntsdumpdir " + open + ": can be written by S-1-1-0");
  LocalFree(sd);
}
#endif

#ifndef _WIN32
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Another user's uid for files made here as root.
constexpr uid_t kOtherUid = 12345;

// A folder or file someone else could have written is never used: the
// folder is refused with the reason and left as it was.
TEST(Dump, ForeignFoldersRefused) {
  test::TempDir tmp;
  const std::string dump = EncodeDump(sample());
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& dir)> make;
    std::string reason;  // after "ntsdumpdir <dir>: "
  };
  const std::vector<Case> cases = {
      {"made by another user, with a dump planted", true,
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         writeFile(dir + "/x.nts", dump, 0600);
         ASSERT_EQ(::chown((dir + "/x.nts").c_str(), kOtherUid, kOtherUid), 0);
         ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
       },
       "is owned by uid 12345, not by this user"},
      {"ours, with another user's file in it", true,
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         writeFile(dir + "/x.nts", dump, 0600);
         ASSERT_EQ(::chown((dir + "/x.nts").c_str(), kOtherUid, kOtherUid), 0);
       },
       "x.nts is owned by uid 12345"},
      {"ours, with a file everyone may write", false,
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         writeFile(dir + "/x.nts", dump, 0666);
       },
       "x.nts can be written by others (mode 0666)"},
      {"ours, but others may write it", false,
       [&](const std::string& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "can be written by others (mode 0777)"},
      {"a link to another folder", false,
       [&](const std::string& dir) {
         const std::string target = dir + "-target";
         ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
       },
       "is a symbolic link"},
      {"a dangling link", false,
       [&](const std::string& dir) { ASSERT_EQ(::symlink((dir + "-nowhere").c_str(), dir.c_str()), 0); },
       "is a symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string dir = tmp.path() + "/nts" + std::to_string(n++);
    c.make(dir);
    struct stat before {};
    ASSERT_EQ(::stat(dir.c_str(), &before) == 0, c.name != std::string("a dangling link"));
    const base::Status st = MakePrivateDir(dir);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "ntsdumpdir " + dir + ": " + c.reason);
    // Nothing it names was changed: no chmod through the link, and the
    // planter's folder keeps its mode.
    struct stat after {};
    if (::stat(dir.c_str(), &after) == 0) {
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "-nowhere"));
  }
}

TEST(Dump, OnlyPrivateFilesRead) {
  test::TempDir tmp;
  const std::string p = tmp.path() + "/d.nts";
  writeFile(p, "keys\n", 0600);
  auto got = ReadPrivateFile(p, 100);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "keys\n");

  EXPECT_TRUE(ReadPrivateFile(tmp.path() + "/none.nts", 100).error().Is(base::ErrorKind::NotExist));
  EXPECT_EQ(ReadPrivateFile(p, 3).error().Message(), "read " + p + ": more than 3 bytes");
  ASSERT_EQ(::chmod(p.c_str(), 0620), 0);
  EXPECT_EQ(ReadPrivateFile(p, 100).error().Message(), p + " can be written by others (mode 0620)");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  const std::string link = tmp.path() + "/link.nts";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadPrivateFile(link, 100).error().Message(), "open " + link + ": is a symbolic link");
  const std::string fifo = tmp.path() + "/fifo.nts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadPrivateFile(fifo, 100).error().Message(), "open " + fifo + ": not a regular file");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(ReadPrivateFile(p, 100).error().Message(), p + " is owned by uid 12345, not by this user");
  }
}
#endif

}  // namespace
}  // namespace horolin::nts
