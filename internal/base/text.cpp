/*
 * Formats durations, quotes and lowers text, splits at white space and converts between UTF-8 and
 * UTF-16. The functions that walk UTF-8 take runes from DecodeRune and advance by the length it
 * sets, which is at least 1 even for bad input, so their loops always end. Changed runes go back
 * out through AppendRune. TrimSpace and Fields return views into their argument, which must
 * outlive them.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/unicode_tables.h"

namespace horolin::base {

namespace {

// Writes v with `digits` decimal places of fraction, trailing zeros dropped.
std::string FixedTrimmed(std::uint64_t v, int digits) {
  // Ten to the power of digits; it fits 64 bits up to 19 digits.
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string drops: v 1050 with 3 digits has frac 50, padded
    // to "050" and trimmed to "05", giving "1.05".
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Magnitude in unsigned arithmetic so the most negative value works too.
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1:
  // 1500 gives 1.5 in microseconds, not 0.0015 in milliseconds.
  if (u < static_cast<std::uint64_t>(Second)) {
    if (u < static_cast<std::uint64_t>(Microsecond)) {
      out = std::to_string(u) + "ns";
    } else if (u < static_cast<std::uint64_t>(Millisecond)) {
      out = FixedTrimmed(u, 3) + "\u00b5s";
    } else {
      out = FixedTrimmed(u, 6) + "ms";
    }
  } else {
    const std::uint64_t secNs = static_cast<std::uint64_t>(Second);
    std::uint64_t totalSec = u / secNs;
    const std::uint64_t fracNs = u % secNs;
    const std::uint64_t hours = totalSec / 3600;
    const std::uint64_t minutes = totalSec / 60 % 60;
    const std::uint64_t secs = totalSec % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once hours are written the minutes are too, even when 0, so 3600 s reads "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // Seconds and fraction are joined again so that one call writes both: 30 s and 500000000 ns
    // give "30.5". The sum stays below 60 s in nanoseconds.
    out += FixedTrimmed(secs * secNs + fracNs, 9) + "s";
  }
  return neg ? "-" + out : out;
}

char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t& len) {
  // Set before any return, so each failure below reports length 1.
  len = 1;
  if (pos >= s.size()) return kRuneError;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return b0;
  int need;
  char32_t r;
  char32_t min;
  // The lead byte gives the number of continuation bytes, the first payload bits and, in min, the
  // smallest code point that needs this length.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  // pos is below s.size() here, so the unsigned subtraction cannot wrap.
  if (s.size() - pos - 1 < static_cast<std::size_t>(need)) return kRuneError;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for 0, and surrogates, which UTF-8 may not encode.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  len = static_cast<std::size_t>(need) + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Keeps the output valid UTF-8 whatever the caller passes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// kRuneError is not white space, so TrimSpace and Fields treat invalid bytes as ordinary text.
bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    const char32_t r = DecodeRune(s, start, len);
    if (!IsSpace(r)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t len;
    const char32_t r = DecodeRune(s, b, len);
    // The rune must end exactly at end; otherwise the tail is malformed and trimming stops. With
    // "a" and U+3000, end is 4 and b steps back to 1, where a rune of length 3 fits, so end
    // becomes 1.
    if (b + len != end || !IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no field is open.
  std::size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    const char32_t r = DecodeRune(s, i, len);
    if (IsSpace(r)) {
      if (fieldStart != std::string_view::npos) {
        out.push_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += len;
  }
  // A field that runs to the end of s has no white space after it to close it.
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds A to Z only; other bytes, including those of multi-byte runes, must be equal as they
    // stand.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(unicode::kPrintable);
  // The first range that ends at or after r.
  const auto* it = std::lower_bound(std::begin(unicode::kPrintable), end, r,
                                    [](const unicode::Range& g, char32_t v) { return g.hi < v; });
  // The range found ends at or after r, so r is inside if it also starts no later. The search
  // needs kPrintable sorted, with no overlaps.
  return it != end && it->lo <= r;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const auto* end = std::end(unicode::kLower);
  const auto* it = std::lower_bound(std::begin(unicode::kLower), end, r,
                                    [](const unicode::Mapping& m, char32_t v) { return m.from < v; });
  // lower_bound stops at the first entry not below r, which may belong to a larger rune, hence the
  // equality test.
  return it != end && it->from == r ? it->to : r;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = DecodeRune(s, i, len);
    // Length 1 tells an invalid byte from a real U+FFFD, which decodes with length 3.
    if (r == kRuneError && len == 1) {
      out += s[i];
    } else {
      AppendRune(out, ToLowerRune(r));
    }
    i += len;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    const char32_t r = DecodeRune(s, i, len);
    if (r == kRuneError && len == 1 &&
        !(s.size() - i >= 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == kRuneError && len == 1) len = 3;  // a real U+FFFD
    // Must come before the switch, whose continue statements start the next turn of the while
    // loop; otherwise the same rune would be read for ever.
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out += Sprintf("\\U%08x", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    i += len;
    if (r >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // Only a high half directly followed by a low one makes a pair and uses up two units; any
    // other surrogate is replaced alone.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = kRuneError;
    }
    AppendRune(out, r);
  }
  return out;
}

}  // namespace horolin::base
