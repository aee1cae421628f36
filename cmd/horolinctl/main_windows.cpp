#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/horolinctl/app.h"
#include "internal/base/win.h"

// The wide entry point gives the command line as typed, whatever the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(horolin::base::Narrow(argv[i]));
  // measure's exchange may leave a resolver thread behind: no static
  // destructors under it.
  std::_Exit(horolin::ctl::Main(args));
}
