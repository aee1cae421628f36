// JSON text: strings and numbers written so that any standard parser reads
// them back exactly, and a strict reader of whole documents.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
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

struct JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue, std::less<>>;

// One value of a document. Numbers are read as doubles; the text of each
// number is kept too, so that a figure can be shown exactly as written.
struct JSONValue {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<const JSONArray>,
               std::shared_ptr<const JSONObject>>
      v;
  std::string numberText;  // for a number: its text in the document

  bool IsNull() const { return v.index() == 0; }
  bool IsBool() const { return v.index() == 1; }
  bool IsNumber() const { return v.index() == 2; }
  bool IsString() const { return v.index() == 3; }
  bool IsArray() const { return v.index() == 4; }
  bool IsObject() const { return v.index() == 5; }
  // The value, or an empty/zero one of the kind asked for when it is another.
  bool Bool() const { return IsBool() && std::get<1>(v); }
  double Number() const { return IsNumber() ? std::get<2>(v) : 0; }
  const std::string& String() const;
  const JSONArray& Array() const;
  const JSONObject& Object() const;
  // The member key of an object; nullptr when missing or not an object.
  const JSONValue* Find(std::string_view key) const;
};

// The one value text holds, read strictly (no trailing text, no bare
// control characters, valid UTF-8 only, no duplicate keys), nesting at
// most maxDepth arrays and objects deep.
Result<JSONValue> ParseJSON(std::string_view text, int maxDepth = 16);

}  // namespace horolin::base
