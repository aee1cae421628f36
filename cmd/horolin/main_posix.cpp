#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/horolin/app.h"
#include "cmd/horolin/signals.h"

int main(int argc, char** argv) {
  horolin::cmd::IgnoreFileSizeSignal();
  const std::vector<std::string> args(argv, argv + argc);
  // Engine workers may still be finishing their last exchange; end the
  // process without running static destructors under them.
  std::_Exit(horolin::cmd::Main(args));
}
