// Text helpers: the standard Duration text, %q quoting, and UTF-8 handling
// (runes, Unicode white space, UTF-16 for the Windows wide APIs).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace horolin::base {

// 0s, 10ns, 1.5µs, 500ms, 1s, 1m30s, 1h0m0s, 2h0m0.25s; negatives start with "-".
std::string FormatDuration(Duration d);

// The text in double quotes with quotes, backslashes and non-printable
// characters escaped; printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Printable: a letter, mark, number, punctuation or symbol of the Unicode
// data this build was made with, or the ASCII space. Controls, format
// characters (such as U+061C), separators, private-use, surrogate and
// unassigned code points are not.
bool IsPrint(char32_t r);

// The simple lower-case mapping of the Unicode data (U+FF21 to U+FF41,
// U+0130 to "i", the Kelvin sign to "k"); r itself when it has none.
char32_t ToLowerRune(char32_t r);
// Every rune lowered; bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[pos]; returns it and sets len to its byte length.
// Invalid or truncated UTF-8 yields kRuneError with len 1.
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t& len);
void AppendRune(std::string& out, char32_t r);

// The Unicode White_Space property.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
// Splits at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace horolin::base
