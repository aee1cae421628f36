// The leap-seconds.list file that the IETF and the IERS publish: one line
// per leap second since 1972 with the NTP timestamp of the first second
// after it and the TAI-UTC difference from then on, the file's expiry on
// its "#@" line, its last update on "#$", and a SHA-1 hash of its figures
// on "#h".
//
// The hash covers the digits of the "#$" and "#@" lines and of every data
// line up to its comment, in file order, with all white space removed; the
// "#h" line gives it as five 32-bit words in hexadecimal (leading zeros of a
// word may be missing, as in some published files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace horolin::leap {

// Seconds between the NTP era's origin (1900) and the Unix one (1970).
inline constexpr std::int64_t kNTPToUnixSeconds = 2208988800;

struct ListEntry {
  std::int64_t unixSeconds = 0;  // the first second after the leap (a midnight, UTC)
  std::int64_t taiMinusUTC = 0;  // from then on
};

struct List {
  std::vector<ListEntry> entries;  // in file order, times increasing
  std::int64_t expiresUnix = 0;    // "#@"
};

// Reads the file's text; fails with the line and the reason (a data line
// that is not two numbers, times that do not increase, a step of the
// difference other than one second, a missing or malformed "#@" or "#h"
// line, a hash that does not match).
base::Result<List> ParseList(std::string_view text);

// Reads and parses the file at path (at most 1 MiB): "leapsecfile PATH: ..."
// on failure.
base::Result<List> LoadList(const std::string& path);

// The next leap the list holds after unixNanos: the midnight it ends at and
// +1 (a second inserted) or -1 (deleted); none when it lists no later one.
struct ListedLeap {
  std::int64_t unixSeconds = 0;
  int sign = 0;
};
std::optional<ListedLeap> NextListed(const List& list, std::int64_t unixNanos);

}  // namespace horolin::leap
