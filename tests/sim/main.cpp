// horolin-sim: runs the closed-loop scenarios and prints one line each,
//   scenario=NAME rms_ms=... max_ms=... converge_s=... freq_err_ppm=... steps=... updates=...
// rms_ms and max_ms: the true time error after the scenario's settling
// period; converge_s: when |error| came to stay below 1 ms (-1: never);
// freq_err_ppm: the clock's rate error with the learned correction at the end.
//
// usage: horolin-sim [-v] [-x] [-seed N] [NAME ...]
//   -v: the engine's log on stderr; -x: more figures on each line;
//   -seed: another run of the same world
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "tests/sim/sim.h"

int main(int argc, char** argv) {
  using namespace horolin;
  bool verbose = false;
  bool extra = false;
  std::uint64_t seed = 0;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "-x") {
      extra = true;
    } else if (a == "-seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      names.push_back(a);
    }
  }
  int matched = 0;
  for (sim::Scenario s : sim::StandardScenarios()) {
    bool wanted = names.empty();
    for (const auto& n : names) wanted = wanted || n == s.name;
    if (!wanted) continue;
    ++matched;
    if (verbose) s.log = base::Stderr();
    if (seed != 0) s.seed = seed;
    const sim::Result r = sim::Run(s);
    std::string line = sim::FormatResult(s.name, r);
    if (extra) line += sim::FormatExtra(r);
    base::Stdout()->Write(line + "\n");
  }
  if (matched == 0) {
    base::Stderr()->Write("horolin-sim: no such scenario\n");
    return 2;
  }
  return 0;
}
