#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/horolinctl/app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // measure's exchange may leave a resolver thread behind: no static
  // destructors under it.
  std::_Exit(horolin::ctl::Main(args));
}
