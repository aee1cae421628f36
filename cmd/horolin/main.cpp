/*
 * Prints the version line and exits with 0 if any argument is -version or --version; otherwise
 * writes a usage line to standard error and exits with 2.
 */
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/io.h"

namespace {

constexpr const char* kVersion = "1-dev";

}  // namespace

int main(int argc, char** argv) {
  using namespace horolin;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      base::Stdout()->Write(
          base::Sprintf("horolin %s (%s/%s)\n", kVersion, base::OSName(), base::ArchName()));
      return 0;
    }
  }
  base::Stderr()->Write("usage: horolin [-version]\n");
  return 2;
}
