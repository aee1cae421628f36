#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/horolin/app.h"
#include "internal/base/win.h"

// The wide entry point gives the command line as typed, whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(horolin::base::Narrow(argv[i]));
  // Engine workers may still be finishing their last exchange; end the
  // process without running static destructors under them.
  std::_Exit(horolin::cmd::Main(args));
}
