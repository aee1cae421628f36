/*
 * Parses command-line arguments against a table of registered flags and writes the values straight
 * through the callers' pointers. Bool and String fill the table and must be called before Parse,
 * which looks each name up with find. Parse stops at the first argument that is not a flag and
 * keeps the remainder for Args.
 */
#include "cmd/horolin/flags.h"

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace horolin::cmd {

// Exactly one of the two targets is set; Parse tells the kinds apart by testing boolTarget.
void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_.push_back(Flag{name, usage, target, nullptr});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  flags_.push_back(Flag{name, usage, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Leaves *out untouched when the word is not recognised.
bool ParseBoolWord(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag or a lone "-"
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + s;
      return Outcome::Error;
    }
    // Moves on before the value is read, so args[i] below is already the next argument.
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only: "-config=a=b" gives the name "config" and the value "a=b".
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (f->boolTarget != nullptr) {
      // A bare boolean means true and never takes the next argument: "-console false" sets true,
      // then parsing stops at "false".
      bool v = true;
      if (hasValue && !ParseBoolWord(value, &v)) {
        error_ = base::Sprintf("invalid boolean value %s for -%s: parse error",
                               base::Quote(value).c_str(), name.c_str());
        return Outcome::Error;
      }
      *f->boolTarget = v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // Taken whatever it looks like, even with a leading dash.
      value = args[i++];
    }
    *f->textTarget = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Parsed;
}

}  // namespace horolin::cmd
