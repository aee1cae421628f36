/*
 * Turns strings, doubles, durations and instants into text, and parses whole JSON documents by
 * recursive descent. ParseJSON makes one Reader, whose methods share a cursor into the text and
 * move it past what they accept. On bad input they leave a reason and return false, which passes
 * up to Document, where cursor and reason become the error. The finished tree owns copies of its
 * strings, so the text need not outlive the ParseJSON call.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace horolin::base {

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // An invalid byte decodes with length 1, so it is replaced alone and the byte after it gets a
  // fresh try.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s, i, len);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(r));
        } else if (r == kRuneError) {
          AppendRune(out, r);  // also the replacement for an invalid byte
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string JSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // it fits.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "null";
  return std::string(buf, end);
}

std::string SecondsText(Duration d) {
  // The magnitude as unsigned, so that the most negative Duration works too.
  const bool negative = d < 0;
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  const std::uint64_t secs = mag / 1000000000u;
  std::uint64_t frac = mag % 1000000000u;
  std::string out = negative ? "-" : "";
  out += std::to_string(secs);
  if (frac != 0) {
    // The width shrinks with each zero dropped, which keeps the leading zeros: 1050000000 ns
    // leaves frac 50000000, cut to 5 with digits 2, giving "1.05".
    int digits = 9;
    while (frac % 10 == 0) frac /= 10, --digits;
    out += Sprintf(".%0*llu", digits, static_cast<unsigned long long>(frac));
  }
  return out;
}

std::string UTCText(Instant t) {
  if (t.IsZero()) return "";
  const CivilTime c = ToUTC(t);
  // ToUTC keeps nanosecond at 0 or above even before 1970, so the division cuts 999999999 to 999
  // and never prints a sign.
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute,
                 c.second, c.nanosecond / 1000000);
}

}  // namespace horolin::base

namespace horolin::base {

namespace {

// Serves one Document call, as the cursor is not set back. It only views the text, which must stay
// alive meanwhile.
class Reader {
 public:
  Reader(std::string_view s, int maxDepth) : s_(s), maxDepth_(maxDepth) {}

  Result<JSONValue> Document() {
    JSONValue v;
    if (!value(v, 0)) return fail();
    space();
    if (i_ != s_.size()) {
      why_ = "text after the value";
      return fail();
    }
    return v;
  }

 private:
  // Reports the cursor where reading stopped, so a method that fails must not move it back.
  Error fail() const { return Errorf("bad JSON at byte %zu: %s", i_, why_); }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  // Moves the cursor only on a full match, so callers can try one word after another. It does not
  // look at what follows: in "nullx" the x is left for the caller to reject.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(JSONValue& out, int depth) {
    space();
    if (i_ >= s_.size()) return why_ = "unexpected end", false;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // The outermost value has depth 0, so with maxDepth 1 "[1]" passes and "[[1]]" fails. This
      // also bounds the recursion, and with it the stack used.
      if (depth >= maxDepth_) return why_ = "nested too deep", false;
      return c == '{' ? object(out, depth) : array(out, depth);
    }
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      out.v = std::move(str);
      return true;
    }
    if (literal("null")) return out.v = nullptr, true;
    if (literal("true")) return out.v = true, true;
    if (literal("false")) return out.v = false, true;
    // Anything unrecognised ends up here, so an unknown word is reported as "value expected".
    return number(out);
  }
  bool object(JSONValue& out, int depth) {
    ++i_;
    auto obj = std::make_shared<JSONObject>();
    if (!eat('}')) {
      do {
        // string() does not skip white space itself, unlike eat() and value().
        space();
        std::string key;
        // After a comma the loop demands another key, so {"a":1,} fails here at the closing brace.
        if (!string(key)) return false;
        if (!eat(':')) return why_ = "':' expected", false;
        JSONValue v;
        if (!value(v, depth + 1)) return false;
        if (!obj->emplace(std::move(key), std::move(v)).second) return why_ = "duplicate key", false;
      } while (eat(','));
      if (!eat('}')) return why_ = "'}' expected", false;
    }
    // Held as const and shared: copying a JSONValue shares the members instead of copying the
    // whole subtree.
    out.v = std::shared_ptr<const JSONObject>(std::move(obj));
    return true;
  }
  bool array(JSONValue& out, int depth) {
    ++i_;
    auto arr = std::make_shared<JSONArray>();
    if (!eat(']')) {
      do {
        JSONValue v;
        if (!value(v, depth + 1)) return false;
        arr->push_back(std::move(v));
      } while (eat(','));
      if (!eat(']')) return why_ = "']' expected", false;
    }
    out.v = std::shared_ptr<const JSONArray>(std::move(arr));
    return true;
  }
  // Reads exactly four hex digits of either case into u. It sets no reason on failure; string()
  // does that for it.
  bool hex4(std::uint32_t& u) {
    if (i_ + 4 > s_.size()) return false;
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      u <<= 4;
      if (h >= '0' && h <= '9') u |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') u |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') u |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Expects the cursor on the opening quote and leaves it after the closing one. The decoded text
  // is appended to out, which on failure may hold a part of it.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return why_ = "string expected", false;
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return why_ = "control character in a string", false;
      if (c >= 0x80) {
        std::size_t len = 1;
        // U+FFFD written out in the text decodes to the same value as an error, so its three bytes
        // are compared to let the genuine character through.
        if (DecodeRune(s_, i_, len) == kRuneError && s_.substr(i_, 3) != "\xef\xbf\xbd") {
          return why_ = "invalid UTF-8", false;
        }
        out.append(s_.substr(i_, len));
        i_ += len;
        continue;
      }
      ++i_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // A backslash as the last byte has nothing to escape and ends as an unterminated string.
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t u = 0;
          if (!hex4(u)) return why_ = "bad \\u escape", false;
          if (u >= 0xDC00 && u < 0xE000) return why_ = "lone surrogate", false;
          if (u >= 0xD800 && u < 0xDC00) {
            std::uint32_t lo = 0;
            if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo >= 0xE000) {
              return why_ = "lone surrogate", false;
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendRune(out, static_cast<char32_t>(u));
          break;
        }
        default: return why_ = "bad escape", false;
      }
    }
    return why_ = "unterminated string", false;
  }
  // Checks the JSON number grammar by hand before converting, since from_chars alone would also
  // take forms such as "01" or "1.".
  bool number(JSONValue& out) {
    const std::size_t start = i_;
    const auto digits = [&] {
      const std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t intStart = i_;
    const std::size_t n = digits();
    if (n == 0) return why_ = "value expected", false;
    // intStart lies after the sign, so "-01" is refused like "01", while "0" and "-0.5" pass.
    if (n > 1 && s_[intStart] == '0') return why_ = "leading zero", false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return why_ = "digits expected", false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return why_ = "digits expected", false;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Out of range is infinity, which no figure of ours can be.
    if (ec != std::errc() || end != text.data() + text.size()) return why_ = "number out of range", false;
    out.v = d;
    // Keeps what the double loses: "1.50" stays "1.50" here while d is 1.5.
    out.numberText = std::string(text);
    return true;
  }

  std::string_view s_;
  const int maxDepth_;
  std::size_t i_ = 0;
  const char* why_ = "";
};

}  // namespace

// The accessors here pick by index, so the order of the variant's alternatives must match the Is
// methods. The static empty value lets them return a reference whatever the kind.
const std::string& JSONValue::String() const {
  static const std::string empty;
  return IsString() ? std::get<3>(v) : empty;
}

const JSONArray& JSONValue::Array() const {
  static const JSONArray empty;
  return IsArray() ? *std::get<4>(v) : empty;
}

const JSONObject& JSONValue::Object() const {
  static const JSONObject empty;
  return IsObject() ? *std::get<5>(v) : empty;
}

const JSONValue* JSONValue::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const JSONObject& o = *std::get<5>(v);
  // JSONObject compares with std::less<>, so the view is looked up without building a std::string.
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Result<JSONValue> ParseJSON(std::string_view text, int maxDepth) {
  return Reader(text, maxDepth).Document();
}

}  // namespace horolin::base
