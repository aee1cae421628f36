// Pieces of JSON text: strings and numbers, written so that any standard
// parser reads them back exactly.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace horolin::base {

// s as a JSON string in double quotes. Quotes, backslashes and control
// characters are escaped; other UTF-8 is kept, and bytes that are not valid
// UTF-8 become U+FFFD, so the document is always valid UTF-8.
std::string JSONQuote(std::string_view s);

// v in the shortest form that reads back as the same double ("0.1",
// "1e-05", "-3"); "null" for infinities and NaN, which JSON cannot hold.
std::string JSONNumber(double v);

// d in seconds, exactly, as a decimal number without exponent: "0",
// "-1.5", "0.000000001". Valid in JSON and in Prometheus samples alike.
std::string SecondsText(Duration d);

// The wall reading in UTC to the millisecond, "2025-03-01T14:05:09.123Z";
// empty for the zero Instant.
std::string UTCText(Instant t);

}  // namespace horolin::base
