// The configuration's number readers against the C library's: an integer
// is read exactly when strtoll reads the whole text in range, a number has
// strtod's value, and seconds become that value in nanoseconds cut toward
// zero. The Duration text of the result is well formed.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

namespace {

bool plainInteger(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(fuzz::Text(data, size));

  const auto i = config::parseInt(s);
  if (plainInteger(s)) {
    errno = 0;
    char* end = nullptr;
    const long long want = std::strtoll(s.c_str(), &end, 10);
    FUZZ_CHECK(i.ok() == (errno != ERANGE));
    if (i.ok()) FUZZ_CHECK(*i == want);
  } else {
    FUZZ_CHECK(!i.ok());
  }
  if (!i.ok()) FUZZ_CHECK(fuzz::PrintableMessage(i.error().Message()));

  const auto f = config::parseFloat(s);
  if (f.ok()) {
    FUZZ_CHECK(std::isfinite(*f));
    FUZZ_CHECK(*f == std::strtod(s.c_str(), nullptr));
  } else {
    FUZZ_CHECK(fuzz::PrintableMessage(f.error().Message()));
  }

  const auto d = config::parseSeconds(s);
  if (!f.ok()) FUZZ_CHECK(!d.ok());
  if (d.ok()) {
    FUZZ_CHECK(f.ok());
    FUZZ_CHECK(*d == static_cast<base::Duration>(*f * 1e9));
    const std::string text = base::FormatDuration(*d);
    FUZZ_CHECK(!text.empty() && text.back() == 's');
    FUZZ_CHECK((text[0] == '-') == (*d < 0));
  } else {
    FUZZ_CHECK(fuzz::PrintableMessage(d.error().Message()));
  }
  return 0;
}
