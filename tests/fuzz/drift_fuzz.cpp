// The drift file's reader: whatever the file holds, the value taken is a
// finite number, and what a save writes for it reads back as that number.
#include <cmath>

#include "internal/engine/drift.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<double> ppm = engine::parseDrift(fuzz::Text(data, size));
  if (!ppm) return 0;
  FUZZ_CHECK(std::isfinite(*ppm));
  const std::string saved = engine::formatDrift(*ppm);
  FUZZ_CHECK(!saved.empty() && saved.back() == '\n');
  const std::optional<double> back = engine::parseDrift(saved);
  FUZZ_CHECK(back.has_value());
  // Three decimals, rounded to nearest.
  FUZZ_CHECK(std::fabs(*back - *ppm) <= 0.0005 + std::fabs(*ppm) * 1e-15);
  return 0;
}
