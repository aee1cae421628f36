#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace horolin::base {
namespace {

TEST(FormatDuration, StandardText) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {10, "10ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {999999, "999.999\u00b5s"},
      {Millisecond, "1ms"},
      {500 * Millisecond, "500ms"},
      {999999999, "999.999999ms"},
      {Second, "1s"},
      {1500 * Millisecond, "1.5s"},
      {Second + 1, "1.000000001s"},
      {59 * Second, "59s"},
      {Minute, "1m0s"},
      {90 * Second, "1m30s"},
      {Hour, "1h0m0s"},
      {2 * Hour + 250 * Millisecond, "2h0m0.25s"},
      {-1, "-1ns"},
      {-1500, "-1.5\u00b5s"},
      {-90 * Second, "-1m30s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

TEST(Quote, EscapesLikeTheQConvention) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\horolin", "\"C:\\\\horolin\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"Jos\xc3\xa9", "\"Jos\xc3\xa9\""},          // printable UTF-8 kept
      {"\xff", "\"\\xff\""},                        // invalid byte
      {"\xc2\xa0", "\"\\u00a0\""},                  // no-break space
      {"\xef\xbb\xbf", "\"\\ufeff\""},              // byte-order mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xd8\x9c", "\"\\u061c\""},                  // Arabic letter mark, a format character
      {"a\xe2\x81\xa6" "b", "\"a\\u2066b\""},           // left-to-right isolate
      {"\xcd\xb8", "\"\\u0378\""},                  // unassigned
      {"\xee\x80\x80", "\"\\ue000\""},              // private use
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},      // noncharacter
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},      // language tag
      {"\xef\xbc\xa1\xf0\x9f\x98\x80", "\"\xef\xbc\xa1\xf0\x9f\x98\x80\""},  // full-width A, emoji
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Unicode, PrintableFromTheUnicodeData) {
  // Letters, marks, numbers, punctuation, symbols, the ASCII space; the
  // large blocks given by their first and last code points included.
  for (char32_t r : {0x20, 0x41, 0x7E, 0xA1, 0xE9, 0x301, 0x416, 0x660, 0x4E00, 0x9FFF, 0xAC00,
                     0xD7A3, 0xFF21, 0xFFFD, 0x1F600, 0x20000}) {
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<unsigned>(r);
  }
  // Controls, format characters, separators, surrogates, private use,
  // noncharacters and unassigned code points.
  for (char32_t r : {0x00, 0x1F, 0x7F, 0x85, 0xA0, 0xAD, 0x378, 0x61C, 0x180E, 0x200B, 0x2028,
                     0x2066, 0x3000, 0xD800, 0xE000, 0xFEFF, 0xFFFF, 0xE0001, 0x10FFFD, 0x110000}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(Unicode, LowerCaseFromTheUnicodeData) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"SERVER", "server"},
      {"\xef\xbc\xb3\xef\xbc\xa5\xef\xbc\xb2", "\xef\xbd\x93\xef\xbd\x85\xef\xbd\x92"},  // full-width
      {"\xc4\xb0", "i"},                        // capital I with dot above
      {"\xe2\x84\xaa", "k"},                    // Kelvin sign
      {"\xe2\x84\xa6", "\xcf\x89"},             // ohm sign to small omega
      {"\xc7\x84", "\xc7\x86"},                 // DZ with caron, the upper of three
      {"\xe1\x82\xa0", "\xe2\xb4\x80"},         // Georgian
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, beyond the first plane
      {"\xc3\x84RGER", "\xc3\xa4rger"},
      {"\xc3\x9f\xd8\x9c", "\xc3\x9f\xd8\x9c"},    // no mapping: kept
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},              // invalid bytes kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(Unicode, WhiteSpaceSet) {
  for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  for (char32_t r : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x200B, 0xFEFF, 0x180E, 0x41}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(Unicode, TrimAndFields) {
  EXPECT_EQ(TrimSpace("  a b \t"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, NBSP
  EXPECT_EQ(TrimSpace("\xef\xbb\xbfx"), "\xef\xbb\xbfx");  // BOM is not space
  EXPECT_EQ(TrimSpace(" \xe2\x80\x80 "), "");
  const auto f = Fields(" server\xe2\x80\x83" "a.b  iburst\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "server");
  EXPECT_EQ(f[1], "a.b");
  EXPECT_EQ(f[2], "iburst");
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Unicode, DecodeRejectsMalformed) {
  std::size_t len = 0;
  EXPECT_EQ(DecodeRune("\xc3\xa9", 0, len), 0xE9u);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(DecodeRune("\xc3", 0, len), kRuneError);  // truncated
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(DecodeRune("\xc0\xaf", 0, len), kRuneError);  // overlong
  EXPECT_EQ(DecodeRune("\xed\xa0\x80", 0, len), kRuneError);  // surrogate
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", 0, len), 0x1F600u);
  EXPECT_EQ(len, 4u);
}

TEST(Unicode, Utf16RoundTrip) {
  const std::string s = "C:\\Users\\Jos\xc3\xa9\\\xf0\x9f\x98\x80.cfg";
  const std::u16string w = Utf8ToUtf16(s);
  EXPECT_EQ(w.size(), 20u);  // the emoji takes a surrogate pair
  EXPECT_EQ(Utf16ToUtf8(w), s);
}

}  // namespace
}  // namespace horolin::base
