// The program's command-line flag parser. Conventions: one or two leading
// dashes; "-name=value" or, for text flags, the next argument as the value;
// boolean flags set by their bare name or given 1/t/T/true/TRUE/True or
// 0/f/F/false/FALSE/False; parsing stops at the first non-flag, a lone "-",
// or after a lone "--" (consumed). "-h" and "-help" are help requests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace horolin::cmd {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  // target must outlive the FlagSet; it keeps its value unless the flag is given.
  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& usage);

  // Parses args (without the program name). On Error, ErrorLine() holds the
  // one-line message for standard error (without its line feed).
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& ErrorLine() const { return error_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;  // kept with the flag, never printed
    bool* boolTarget = nullptr;
    std::string* textTarget = nullptr;
  };
  const Flag* find(const std::string& name) const;

  std::vector<Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// The parser's boolean words; false when s is not one of them.
bool ParseBoolWord(const std::string& s, bool* out);

}  // namespace horolin::cmd
