/*
 * Turns the text of a leap-second list into time-ordered entries and finds the step that follows a
 * given moment. LoadList reads a bounded file and hands it to ParseList, which takes it line by
 * line, checks an entry against the one before and gathers the characters to hash. The digest is
 * compared only after the last line, since the hash line may stand anywhere, so a caller gets a
 * list whose hash matched or an error. NextListed relies on the increasing times that ParseList
 * enforces.
 */
#include "internal/leap/list.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <charconv>

#include "internal/base/io.h"

namespace horolin::leap {

namespace {

constexpr std::size_t kMaxListBytes = 1 << 20;
constexpr int kHashWords = 5;

// The newline is left out because ParseList splits at it first; the '\r' lets files with CR LF
// line ends parse alike.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The words of s at runs of white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Accepts digits alone, so a sign or an empty word gives none. At most eighteen digits keep the
// value below 10^18, inside int64_t, so from_chars cannot overflow here.
std::optional<std::int64_t> number(std::string_view w) {
  if (w.empty() || w.size() > 18) return std::nullopt;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  std::from_chars(w.data(), w.data() + w.size(), v);
  return v;
}

// Keeps every character that is not white space, digit or not: "3692217600 37" adds 369221760037.
void appendDigits(std::string& hashed, std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) hashed.push_back(c);
  }
}

base::Result<std::array<std::uint32_t, kHashWords>> sha1Words(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1 ||
      len != 4 * kHashWords) {
    return base::Error("SHA-1 is not available");
  }
  std::array<std::uint32_t, kHashWords> out{};
  for (int i = 0; i < kHashWords; ++i) {
    // The digest is packed big-endian: bytes 01 02 03 04 become 0x01020304.
    out[i] = (std::uint32_t{md[4 * i]} << 24) | (std::uint32_t{md[4 * i + 1]} << 16) |
             (std::uint32_t{md[4 * i + 2]} << 8) | std::uint32_t{md[4 * i + 3]};
  }
  return out;
}

}  // namespace

base::Result<List> ParseList(std::string_view text) {
  List list;
  std::string hashed;
  // Kept apart from the value, since 0 is also a possible result: an expiry of 2208988800 converts
  // to 0.
  bool sawExpiry = false;
  std::optional<std::array<std::uint32_t, kHashWords>> given;
  long long lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    line = trim(line);
    if (line.empty()) continue;
    if (line.substr(0, 2) == "#$") {
      appendDigits(hashed, line.substr(2));
      continue;
    }
    if (line.substr(0, 2) == "#@") {
      auto v = number(trim(line.substr(2)));
      if (!v) return base::Errorf("line %lld: the expiry (#@) is not a number", lineNo);
      list.expiresUnix = *v - kNTPToUnixSeconds;
      sawExpiry = true;
      appendDigits(hashed, line.substr(2));
      continue;
    }
    if (line.substr(0, 2) == "#h") {
      const auto w = words(line.substr(2));
      std::array<std::uint32_t, kHashWords> h{};
      bool ok = w.size() == kHashWords;
      for (std::size_t i = 0; ok && i < w.size(); ++i) {
        std::uint32_t v = 0;
        const auto [p, ec] = std::from_chars(w[i].data(), w[i].data() + w[i].size(), v, 16);
        // Words are compared as numbers, so a1b2 equals 0000a1b2; a word with trailing junk or
        // more than eight characters is refused.
        ok = ec == std::errc() && p == w[i].data() + w[i].size() && w[i].size() <= 8;
        h[i] = v;
      }
      if (!ok) return base::Errorf("line %lld: the hash (#h) is not five hexadecimal words", lineNo);
      given = h;
      continue;
    }
    // Plain comments are tested after the three marked kinds, which also start with '#'; moved up,
    // this test would swallow them.
    if (line.front() == '#') continue;
    const std::string_view data = line.substr(0, line.find('#'));
    const auto w = words(data);
    std::optional<std::int64_t> t, d;
    if (w.size() == 2) {
      t = number(w[0]);
      d = number(w[1]);
    }
    if (!t || !d) return base::Errorf("line %lld: not a time and a TAI-UTC difference", lineNo);
    const ListEntry e{*t - kNTPToUnixSeconds, *d};
    if (!list.entries.empty()) {
      const ListEntry& prev = list.entries.back();
      if (e.unixSeconds <= prev.unixSeconds) return base::Errorf("line %lld: times do not increase", lineNo);
      // Only a step of exactly one passes: 36 to 37 does, 37 to 37 or to 39 does not. The first
      // entry has no predecessor and may hold any difference.
      if (e.taiMinusUTC - prev.taiMinusUTC != 1 && e.taiMinusUTC - prev.taiMinusUTC != -1) {
        return base::Errorf("line %lld: TAI-UTC changes by more than one second", lineNo);
      }
    }
    list.entries.push_back(e);
    appendDigits(hashed, data);
  }
  if (!sawExpiry) return base::Error("no expiry line (#@)");
  if (!given) return base::Error("no hash line (#h)");
  auto have = sha1Words(hashed);
  if (!have) return have.error();
  if (*have != *given) return base::Error("the hash (#h) does not match the file's data: damaged or altered");
  return list;
}

base::Result<List> LoadList(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxListBytes);
  if (!text) return base::Errorf("leapsecfile %s: %s", path.c_str(), text.error().c_str());
  auto list = ParseList(*text);
  if (!list) return base::Errorf("leapsecfile %s: %s", path.c_str(), list.error().c_str());
  return list;
}

std::optional<ListedLeap> NextListed(const List& list, std::int64_t unixNanos) {
  constexpr std::int64_t kNanos = 1000000000;
  // Entry 0 only sets the starting difference. A leap at exactly unixNanos counts as past. With 36
  // and then 37 from 1483228800, a moment one nanosecond earlier yields 1483228800 and +1.
  for (std::size_t i = 1; i < list.entries.size(); ++i) {
    const ListEntry& e = list.entries[i];
    if (e.unixSeconds * kNanos <= unixNanos) continue;
    return ListedLeap{e.unixSeconds, e.taiMinusUTC > list.entries[i - 1].taiMinusUTC ? 1 : -1};
  }
  return std::nullopt;
}

}  // namespace horolin::leap
