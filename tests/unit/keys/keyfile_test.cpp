/*
 * Checks how key files are loaded and when they are refused because others could read them. Files
 * are written into a temporary directory, made private by write(), and handed to LoadKey or
 * ReadPrivateFile; most refusals are compared with the whole message. The POSIX part changes the
 * mode and owner of one file step by step, so the order of its steps matters. The Windows rule is
 * tried through CheckReaders on hand-built descriptors, which needs no real file.
 */
#include "internal/keys/keyfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/private_file.h"
#include "tests/support/testdir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace horolin::keys {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// permissions are set. A failed MakePrivateFile is recorded as a test failure, but the path is
// still returned.
std::string write(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (std::filesystem::path(dir.path()) / name).string();
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_TRUE(test::MakePrivateFile(path)) << path;
  return path;
}

TEST(LoadKey, TheKeyOfAPrivateFileAndErrorsNamingTheFile) {
  test::TempDir dir;
  const std::string one = write(dir, "one", "7 AES128 HEX:000102030405060708090a0b0c0d0e0f\n");
  const std::string two = write(dir, "two", "1 SHA1 secret-one\n2 SHA256 secret-two\n");
  const std::string bad = write(dir, "bad", "1 SHA1 secret-one\n2 AES128 secret-two\n");
#ifdef _WIN32
  std::vector<std::string> warnings;
  // If even a file made private is refused on this machine, the expectations below cannot hold, so
  // the test is skipped rather than failed.
  if (auto r = ReadPrivateFile(one, warnings); !r) GTEST_SKIP() << "no private file here: " << r.error().Message();
#endif

  // Id 0 names no key, which is enough when the file holds a single one; the same 0 on the two-key
  // file below is an error.
  auto got = LoadKey(one, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->key.ID(), 7u);
  EXPECT_EQ(got->key.Type(), KeyType::AES128);
  auto second = LoadKey(two, 2);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->key.Type(), KeyType::SHA256);

  struct Case {
    std::string path;
    std::uint32_t id;
    std::string error;
  };
  const Case cases[] = {
      {two, 0, "keyfile " + two + " holds keys 1 and 2: name the one to use with the source's key option"},
      {two, 3, "keyfile " + two + " has no key 3 (it holds 1 and 2)"},
      {bad, 1, "keyfile " + bad + ": line 2: key 2: an AES128 key is 16 bytes, this one is 10"},
  };
  for (const Case& c : cases) {
    auto r = LoadKey(c.path, c.id);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto missing = LoadKey(dir.path() + "/none", 0);
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so this is a prefix test: what follows the
  // path is left open.
  EXPECT_EQ(missing.error().Message().rfind("keyfile " + dir.path() + "/none: ", 0), 0u)
      << missing.error().Message();
}

#ifndef _WIN32
// As ssh takes a private key: the daemon's user's own, and nobody else's to
// read or write.
TEST(ReadPrivateFile, OwnedByTheDaemonsUserWithNoAccessForOthers) {
  test::TempDir dir;
  const std::string path = write(dir, "keys", "1 SHA1 secret\n");
  struct Case {
    mode_t mode;
    bool ok;
  };
  // 0400 passes, as the owner need not be able to write. 0610 and 0602 fail although neither lets
  // others read: one permission bit for group or others is enough.
  const Case cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false},
                        {0610, false}, {0602, false}, {0660, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> warnings;
    auto got = ReadPrivateFile(path, warnings);
    EXPECT_EQ(got.ok(), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), base::Sprintf("keyfile %s is open to others (mode %04o): only its "
                                                     "owner may read it (chmod 600)",
                                                     path.c_str(), static_cast<unsigned>(c.mode)));
    }
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::vector<std::string> warnings;
  auto folder = ReadPrivateFile(dir.path(), warnings);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "keyfile " + dir.path() + ": not a regular file");
  EXPECT_TRUE(warnings.empty());
  // A link is followed, and the file it reaches is the one judged.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(ReadPrivateFile(link, warnings));

  // Skipping returns from the test, so the part that needs root comes last and an ordinary user
  // still gets the checks above.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  // Back from 0644, so that the owner is the one thing wrong with the file.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  auto foreign = ReadPrivateFile(path, warnings);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            base::Sprintf("keyfile %s is owned by uid 4242, not by uid 0 that horolin runs as", path.c_str()));
}
#endif

// The Windows side's readers, over the model of a security descriptor.
TEST(CheckReaders, NobodyButTheTrustedAccountsMayRead) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  const service::Ace system{true, service::kSidSystem, 0x001F01FF, false};
  const service::Ace admins{true, service::kSidAdministrators, 0x001F01FF, false};
  struct Case {
    const char* name;
    std::vector<service::Ace> extra;
    bool hasDacl;
    const char* error;  // empty: passes
  };
  // The mask 0x00120089 contains the bit 0x80, yet 0x80 by itself does not make its account a
  // reader.
  const Case cases[] = {
      {"trusted only", {}, true, ""},
      {"the daemon's account", {{true, user, 0x00120089, false}}, true, ""},
      {"owner rights", {{true, service::kSidOwnerRights, 0x001F01FF, false}}, true, ""},
      {"users may read", {{true, "S-1-5-32-545", 0x00120089, false}}, true, "can be read by Users (S-1-5-32-545)"},
      {"everyone by generic read", {{true, "S-1-1-0", 0x80000000, false}}, true, "can be read by Everyone (S-1-1-0)"},
      {"another account, generic all", {{true, "S-1-5-21-9", 0x10000000, false}}, true, "can be read by S-1-5-21-9"},
      {"a denial takes away", {{false, "S-1-5-32-545", 0x00120089, false}}, true, ""},
      {"for children only", {{true, "S-1-5-32-545", 0x00120089, true}}, true, ""},
      {"attributes, no data", {{true, "S-1-5-32-545", 0x00000080, false}}, true, ""},
      {"no access control list", {}, false, "can be read by everyone (no access control list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::SecurityInfo sd;
    sd.owner = service::kSidAdministrators;
    sd.hasDacl = c.hasDacl;
    // The list is filled even when hasDacl is false, so the case without a list shows that the
    // flag counts and not these two harmless entries.
    sd.dacl = {system, admins};
    sd.dacl.insert(sd.dacl.end(), c.extra.begin(), c.extra.end());
    const base::Status st = CheckReaders("C:\\keys", sd, user);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), std::string("keyfile C:\\keys ") + c.error);
    }
  }
}

}  // namespace
}  // namespace horolin::keys
