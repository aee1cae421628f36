// JSON documents as the tests read them: through the daemon's own strict
// reader (internal/base/json.h), with accessors that throw when a test asks
// for what is not there (a missing member or element, a value of another
// kind), so that a wrong document fails the test instead of reading as an
// empty or zero value.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/json.h"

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
    const auto doc = base::ParseJSON(text, kMaxDepth);
    if (!doc.ok()) return std::nullopt;
    return from(*doc);
  }

 private:
  // Deeper than anything the daemon writes.
  static constexpr int kMaxDepth = 64;

  static JSON from(const base::JSONValue& in) {
    JSON out;
    if (in.IsBool()) {
      out.v = in.Bool();
    } else if (in.IsNumber()) {
      out.v = in.Number();
    } else if (in.IsString()) {
      out.v = in.String();
    } else if (in.IsArray()) {
      auto arr = std::make_shared<JSONArray>();
      for (const base::JSONValue& e : in.Array()) arr->push_back(from(e));
      out.v = std::move(arr);
    } else if (in.IsObject()) {
      auto obj = std::make_shared<JSONObject>();
      for (const auto& [key, e] : in.Object()) obj->emplace(key, from(e));
      out.v = std::move(obj);
    }
    return out;
  }
};

}  // namespace horolin::test
