// A small strict JSON reader for tests: it reads back what the daemon
// writes and refuses anything a standard parser would refuse (trailing
// text, bare control characters, bad escapes, leading zeros, NaN).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/text.h"

namespace horolin::test {

struct JSON;
using JSONArray = std::vector<JSON>;
using JSONObject = std::map<std::string, JSON>;

struct JSON {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JSONArray>,
               std::shared_ptr<JSONObject>>
      v;

  bool IsNull() const { return v.index() == 0; }
  bool Bool() const { return std::get<bool>(v); }
  double Number() const { return std::get<double>(v); }
  const std::string& String() const { return std::get<std::string>(v); }
  const JSONArray& Array() const { return *std::get<std::shared_ptr<JSONArray>>(v); }
  const JSONObject& Object() const { return *std::get<std::shared_ptr<JSONObject>>(v); }
  // The member key of an object; throws std::out_of_range when missing.
  const JSON& operator[](const std::string& key) const { return Object().at(key); }
  const JSON& operator[](const char* key) const { return Object().at(key); }
  // The element i of an array; throws std::out_of_range when missing.
  const JSON& operator[](std::size_t i) const { return Array().at(i); }
};

class JSONReader {
 public:
  // The one value that the whole text holds, or nothing when it is not JSON.
  static std::optional<JSON> Parse(std::string_view text) {
    JSONReader r(text);
    JSON v;
    if (!r.value(v, 0)) return std::nullopt;
    r.space();
    if (r.i_ != r.s_.size()) return std::nullopt;
    return v;
  }

 private:
  explicit JSONReader(std::string_view s) : s_(s) {}

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(JSON& out, int depth) {
    if (depth > 64) return false;
    space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      out.v = std::move(str);
      return true;
    }
    if (literal("null")) return out.v = nullptr, true;
    if (literal("true")) return out.v = true, true;
    if (literal("false")) return out.v = false, true;
    return number(out);
  }
  bool object(JSON& out, int depth) {
    ++i_;
    auto obj = std::make_shared<JSONObject>();
    if (!eat('}')) {
      do {
        space();
        std::string key;
        if (!string(key) || !eat(':')) return false;
        JSON v;
        if (!value(v, depth + 1) || obj->count(key) != 0) return false;
        obj->emplace(std::move(key), std::move(v));
      } while (eat(','));
      if (!eat('}')) return false;
    }
    out.v = obj;
    return true;
  }
  bool array(JSON& out, int depth) {
    ++i_;
    auto arr = std::make_shared<JSONArray>();
    if (!eat(']')) {
      do {
        JSON v;
        if (!value(v, depth + 1)) return false;
        arr->push_back(std::move(v));
      } while (eat(','));
      if (!eat(']')) return false;
    }
    out.v = arr;
    return true;
  }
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
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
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
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u < 0xDC00) {
            std::uint32_t lo = 0;
            if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::AppendRune(out, static_cast<char32_t>(u));
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool number(JSON& out) {
    const std::size_t start = i_;
    const auto digits = [&] {
      const std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t intStart = i_;
    const std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[intStart] == '0')) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    out.v = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace horolin::test
