#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "internal/base/atomicfile.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "tests/support/fulldisk.h"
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
    const auto back = ParseJSON(JSONQuote(c.in));
    ASSERT_TRUE(back.ok()) << back.error().Message();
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
    const auto back = ParseJSON(JSONNumber(v));
    ASSERT_TRUE(back.ok()) << JSONNumber(v);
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
    ASSERT_TRUE(ParseJSON(SecondsText(d)).ok());
  }
}

TEST(JSONText, UTC) {
  EXPECT_EQ(UTCText(Instant()), "");
  EXPECT_EQ(UTCText(Instant::FromUnixNanos(1700000000 * Second + 123999999)),
            "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(UTCText(Instant::FromUnixNanos(951782400 * Second)), "2000-02-29T00:00:00.000Z");
}

// The temporary files left in dir (any name ending in ".tmp").
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
  test::TempDir dir;
  const std::string path = JoinPath(dir.path(), "status.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first\n").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second\n").ok());
  EXPECT_EQ(*ReadFile(path), "second\n");
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // The target cannot be replaced (a folder took its name): the temporary
  // file goes again.
  const std::string blocked = JoinPath(dir.path(), "blocked");
  std::filesystem::create_directories(std::filesystem::path(blocked) / "inside");
  auto st = WriteFileAtomic(blocked, "third\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("rename " + blocked + ".*.tmp " + blocked + ": ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(tempFiles(dir.path()).empty());

  // A folder that does not exist.
  const std::string missing = JoinPath(JoinPath(dir.path(), "gone"), "x.prom");
  st = WriteFileAtomic(missing, "x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::NotExist)) << st.error().Message();
  EXPECT_FALSE(FileExists(missing));

#ifndef _WIN32
  // A disk that is full: the write fails, nothing is renamed, and the
  // temporary file is removed.
  {
    test::FullDisk full;
    st = WriteFileAtomic(path, "fourth\n");
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write " + path + ".*.tmp: file too large") << st.error().Message();
  EXPECT_EQ(*ReadFile(path), "second\n");
  EXPECT_TRUE(tempFiles(dir.path()).empty());
#endif
}

// A value written back in one canonical form: members in key order, no
// white space, numbers and strings as JSONNumber and JSONQuote write them.
std::string canonical(const JSONValue& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return v.Bool() ? "true" : "false";
  if (v.IsNumber()) return JSONNumber(v.Number());
  if (v.IsString()) return JSONQuote(v.String());
  std::string out = v.IsArray() ? "[" : "{";
  const auto comma = [&out] {
    if (out.size() > 1) out += ',';
  };
  if (v.IsArray()) {
    for (const JSONValue& e : v.Array()) {
      comma();
      out += canonical(e);
    }
  } else {
    for (const auto& [k, e] : v.Object()) {
      comma();
      out += JSONQuote(k);
      out += ':';
      out += canonical(e);
    }
  }
  out += v.IsArray() ? ']' : '}';
  return out;
}

// What a strict reader accepts, and the values it gives back; numbers keep
// their text.
TEST(JSONRead, AcceptsWhatAStrictReaderAccepts) {
  struct Case {
    const char* text;
    const char* want;  // canonical()
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"0", "0"},
      {"-0.5e+3", "-500"},
      {"\"\"", "\"\""},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"{\"command\": \"tracking\", \"verbose\": true, \"n\": [1, 2.5, -3e-9, null]}",
       "{\"command\":\"tracking\",\"n\":[1,2.5,-3e-09,null],\"verbose\":true}"},
      {" \t\r\n{\"a\" : {\"b\" : [[]]}}\n", "{\"a\":{\"b\":[[]]}}"},
      {"\"\\u00b5s \\ud83d\\ude00 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\"",
       "\"\xc2\xb5s \xf0\x9f\x98\x80 \\\" \\\\ / \\u0008\\u000c\\n\\r\\t\""},
      {"\"\xc2\xb5s \xef\xbf\xbd\"", "\"\xc2\xb5s \xef\xbf\xbd\""},
  };
  const char* refused[] = {
      "", " ", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1,]", "[1 2]", "01", "1.", ".5", "-",
      "1e", "+1", "NaN", "Infinity", "nul", "tru", "\"abc", "\"a\nb\"", "\"\\x\"", "\"\\u12\"",
      "\"\\ud800\"", "{} {}", "1 2", "{\"a\":1,\"a\":2}", "'a'", "[\"\x01\"]",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseJSON(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(canonical(*got), c.want);
  }
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const auto got = ParseJSON(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind("bad JSON at byte ", 0), 0u) << got.error().Message();
  }
  const auto doc = ParseJSON("{\"x\": 0.000000001, \"t\": 1766340000.123456789}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Find("x")->numberText, "0.000000001");
  EXPECT_EQ(doc->Find("t")->numberText, "1766340000.123456789");
  EXPECT_EQ(doc->Find("missing"), nullptr);
  EXPECT_EQ(doc->Find("x")->String(), "");  // another kind reads as empty
}

TEST(JSONRead, RefusesBadUTF8DeepNestingAndHugeNumbers) {
  // Invalid UTF-8, nesting past the bound, and numbers no double holds.
  EXPECT_FALSE(ParseJSON("\"bad \xff\"").ok());
  EXPECT_FALSE(ParseJSON("\"cut \xe2\x82\"").ok());
  EXPECT_FALSE(ParseJSON("1e999").ok());
  EXPECT_FALSE(ParseJSON("\"\\udc00\"").ok());  // a lone low surrogate is no character
  EXPECT_TRUE(ParseJSON("[[[[1]]]]", 4).ok());
  EXPECT_FALSE(ParseJSON("[[[[[1]]]]]", 4).ok());
  EXPECT_FALSE(ParseJSON(std::string(100000, '[')).ok());  // no deep recursion
}

// Links planted by someone who may write the folder: as the name the
// temporary file once had, as the target, and as the folder. None of them
// lets a write reach the file it points to.
TEST(AtomicFile, FollowsNoLink) {
  test::TempDir dir;
  const std::string path = JoinPath(dir.path(), "status.json");
  const std::string victim = JoinPath(dir.path(), "victim");
  ASSERT_TRUE(WriteFile(victim, "precious\n"));
  std::error_code ec;
  std::filesystem::create_symlink(victim, path + ".tmp", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  ASSERT_TRUE(WriteFileAtomic(path, "status\n").ok());
  EXPECT_EQ(*ReadFile(path), "status\n");
  EXPECT_EQ(*ReadFile(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp"));

  // The target itself is a link.
  const std::string linked = JoinPath(dir.path(), "linked.json");
  std::filesystem::create_symlink(victim, linked);
  auto st = WriteFileAtomic(linked, "status\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write " + linked + ": is a symbolic link");
  EXPECT_EQ(*ReadFile(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(linked));

  // Its folder is a link.
  const std::string real = JoinPath(dir.path(), "real");
  const std::string folder = JoinPath(dir.path(), "folder");
  ASSERT_TRUE(MkdirAll(real));
  std::filesystem::create_directory_symlink(real, folder);
  st = WriteFileAtomic(JoinPath(folder, "status.json"), "status\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write " + folder + ": is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty(real));
}

// Two temporary names are never the same, and a name taken by someone else
// is tried again under another, a few times at most.
TEST(AtomicFile, TemporaryNamesAreFreshAndNeverReused) {
  EXPECT_NE(RandomTempPath("a"), RandomTempPath("a"));
  EXPECT_EQ(RandomTempPath("dir/x.prom").rfind("dir/x.prom.", 0), 0u);
  std::vector<std::string> ops;
  int taken = 2;
  AtomicFileOps fake{
      [&](const std::string& p) { return p + "." + std::to_string(ops.size()) + ".tmp"; },
      [&](const std::string& p, std::string_view) -> Status {
        ops.push_back("new " + p);
        if (taken-- > 0) return Error("exists", ErrorKind::Exist);
        return Ok();
      },
      [&](const std::string& from, const std::string& to) -> Status {
        ops.push_back("rename " + from + " " + to);
        return Ok();
      },
      [&](const std::string& p) -> Status {
        ops.push_back("remove " + p);
        return Ok();
      }};
  ASSERT_TRUE(WriteFileAtomicWith("d/f", "x", fake).ok());
  EXPECT_EQ(ops, (std::vector<std::string>{"new d/f.0.tmp", "new d/f.1.tmp", "new d/f.2.tmp",
                                           "rename d/f.2.tmp d/f"}));
  ops.clear();
  taken = 100;
  auto st = WriteFileAtomicWith("d/f", "x", fake);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::Exist));
  EXPECT_EQ(ops.size(), 4u);
}

}  // namespace
}  // namespace horolin::base
