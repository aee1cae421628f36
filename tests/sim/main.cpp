// horolin-sim: runs closed-loop scenarios and prints one line each,
//   scenario=NAME rms_ms=... max_ms=... converge_s=... freq_err_ppm=... steps=... updates=...
// rms_ms and max_ms: the true time error after the scenario's settling
// period; converge_s: when |error| came to stay below 1 ms (-1: never);
// freq_err_ppm: the clock's rate error with the learned correction at the end.
//
// usage: horolin-sim [-v] [-x] [-jump] [-seed N] [-api legacy|precise] [NAME ...]
//        horolin-sim -world WORLD.txt [-config horolin.cfg] [-seed N] [-api ...] [-x] [-jump] [-v]
//        horolin-sim -dump NAME DIR
//   -v: the engine's log on stderr; -x: more figures on each line, mean_ms
//   and the discipline's ticks among them; -jump: the figures around the
//   world's first frequency step (sim.h, Result); -seed: another run of the same world; -world: the world of
//   a world file (see world.h), named by its base name, polled as the
//   configuration says (without one, every server with iburst); -api: the
//   time-adjustment calls the simulated system offers, whatever the world
//   says; -dump:
//   writes the built-in scenario NAME as DIR/NAME.txt and DIR/NAME.cfg.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "tests/sim/sim.h"
#include "tests/sim/world.h"

namespace {

using namespace horolin;

constexpr const char* kUsage =
    "usage: horolin-sim [-v] [-x] [-jump] [-seed N] [-api legacy|precise] [NAME ...]\n"
    "       horolin-sim -world WORLD.txt [-config horolin.cfg] [-seed N] [-api ...] [-x] [-jump] [-v]\n"
    "       horolin-sim -dump NAME DIR\n";

int fail(const std::string& msg) {
  base::Stderr()->Write("horolin-sim: " + msg + "\n");
  return 2;
}

std::string stem(const std::string& path) {
  std::string b = base::BaseName(path);
  if (const std::size_t dot = b.rfind('.'); dot != std::string::npos && dot > 0) b.resize(dot);
  return b;
}

int dump(const std::string& name, const std::string& dir) {
  for (const sim::Scenario& s : sim::StandardScenarios()) {
    if (s.name != name) continue;
    if (auto st = base::MkdirAll(dir); !st) return fail(dir + ": " + st.error().Message());
    for (const auto& [file, text] : {std::pair{base::JoinPath(dir, name + ".txt"), sim::WorldText(s)},
                                     std::pair{base::JoinPath(dir, name + ".cfg"), sim::ConfigText(s)}}) {
      if (auto st = base::WriteFile(file, text); !st) return fail(file + ": " + st.error().Message());
    }
    return 0;
  }
  return fail("no such scenario");
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  bool extra = false;
  bool jump = false;
  std::uint64_t seed = 0;
  std::string worldPath, configPath, api;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "-x") {
      extra = true;
    } else if (a == "-jump") {
      jump = true;
    } else if (a == "-seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "-api" && i + 1 < argc) {
      api = argv[++i];
      if (api != "legacy" && api != "precise") return fail("-api is legacy or precise");
    } else if (a == "-world" && i + 1 < argc) {
      worldPath = argv[++i];
    } else if (a == "-config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (a == "-dump" && i + 2 < argc) {
      return dump(argv[i + 1], argv[i + 2]);
    } else if (!a.empty() && a[0] == '-') {
      base::Stderr()->Write(kUsage);
      return 2;
    } else {
      names.push_back(a);
    }
  }

  std::vector<sim::Scenario> runs;
  if (!worldPath.empty()) {
    if (!names.empty()) return fail("-world runs one world, not named scenarios");
    auto text = base::ReadFile(worldPath);
    if (!text) return fail(worldPath + ": " + text.error().Message());
    auto world = sim::ReadWorld(*text, stem(worldPath));
    if (!world) return fail(worldPath + ": " + world.error().Message());
    if (!configPath.empty()) {
      auto cfg = config::Load(configPath);
      if (!cfg) return fail(cfg.error().Message());
      world->config = std::make_shared<const config::Config>(std::move(*cfg));
    }
    runs.push_back(std::move(*world));
  } else {
    if (!configPath.empty()) return fail("-config goes with -world");
    for (const sim::Scenario& s : sim::StandardScenarios()) {
      bool wanted = names.empty();
      for (const auto& n : names) wanted = wanted || n == s.name;
      if (wanted) runs.push_back(s);
    }
    if (runs.empty()) return fail("no such scenario");
  }

  for (sim::Scenario& s : runs) {
    if (verbose) s.log = base::Stderr();
    if (seed != 0) s.seed = seed;
    if (!api.empty()) s.api = api == "precise" ? clock::SimulatedAPI::Precise : clock::SimulatedAPI::Legacy;
    const sim::Result r = sim::Run(s);
    std::string line = sim::FormatResult(s.name, r);
    // The ticks too: the wakeups that a tick rule costs, beside its figures.
    if (extra) line += sim::FormatExtra(r) + base::Sprintf(" ticks=%lld", static_cast<long long>(r.ticks));
    if (jump) line += sim::FormatJump(r);
    base::Stdout()->Write(line + "\n");
  }
  return 0;
}
