// The program's start-up: the command line, help, version, install,
// uninstall, and the choice between console and service mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/service/service.h"

namespace horolin::cmd {

// args[0] is the name the program was invoked under; returns the exit code.
int Main(const std::vector<std::string>& args);

// The usage text for the program invoked as prog (a path; its last element is shown).
std::string usageText(const std::string& prog);

class ClockKeeper;

// Console mode: runs the engine (through run) until an interrupt or terminate
// signal, logging on clock (the clock the engine reads); returns the exit code.
// With a keeper, the clock is claimed once the configuration has loaded; a
// claim held by another process ends the run with exit code 1.
int runConsole(const std::string& configPath, std::shared_ptr<base::Writer> out,
               const service::RunFunc& run,
               std::shared_ptr<base::Clock> clock = base::SystemClock(),
               ClockKeeper* keeper = nullptr);

}  // namespace horolin::cmd
