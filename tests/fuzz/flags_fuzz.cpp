// The command-line flag parser on arbitrary argument lists (the input split
// at NUL bytes): an error comes with its line, and the arguments left are
// the tail of the input, starting with a non-flag or after a "--".
#include <string>
#include <vector>

#include "cmd/horolin/flags.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (const char c : fuzz::Text(data, size)) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() || size == 0) args.push_back(cur);

  bool install = false, uninstall = false, console = false, version = false;
  std::string config;
  cmd::FlagSet flags;
  flags.Bool("install", &install, "Install Windows service");
  flags.Bool("uninstall", &uninstall, "Uninstall Windows service");
  flags.String("config", &config, "Path to config file (default: horolin.cfg next to executable)");
  flags.Bool("console", &console, "Run in console mode");
  flags.Bool("version", &version, "Show version");

  switch (flags.Parse(args)) {
    case cmd::FlagSet::Outcome::Parsed: {
      const auto& rest = flags.Args();
      FUZZ_CHECK(rest.size() <= args.size());
      for (std::size_t i = 0; i < rest.size(); ++i) {
        FUZZ_CHECK(rest[i] == args[args.size() - rest.size() + i]);
      }
      // What is left starts with a non-flag, or follows a "--".
      if (!rest.empty()) {
        const std::string& first = rest.front();
        FUZZ_CHECK(first.size() < 2 || first[0] != '-' ||
                   (rest.size() < args.size() && args[args.size() - rest.size() - 1] == "--"));
      }
      break;
    }
    case cmd::FlagSet::Outcome::Help:
      break;
    case cmd::FlagSet::Outcome::Error:
      FUZZ_CHECK(!flags.ErrorLine().empty());
      break;
  }
  return 0;
}
