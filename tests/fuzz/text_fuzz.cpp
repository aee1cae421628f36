// The text helpers on arbitrary bytes: %q quoting gives printable text,
// lowering is idempotent, UTF-8 survives a trip through UTF-16,
// trimming and splitting keep to the input, and any 64-bit Duration has
// its text.
#include <cstring>
#include <string>

#include "internal/base/text.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = base::DecodeRune(s, i, len);
    if (r == base::kRuneError && len == 1) return false;  // a real U+FFFD has 3 bytes
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = fuzz::Text(data, size);

  const std::string q = base::Quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(fuzz::PrintableMessage(q));
  FUZZ_CHECK(validUtf8(q));
  for (std::size_t i = 0; i < q.size();) {
    std::size_t len;
    FUZZ_CHECK(base::IsPrint(base::DecodeRune(q, i, len)));
    i += len;
  }

  const std::string lower = base::ToLower(s);
  FUZZ_CHECK(base::ToLower(lower) == lower);
  FUZZ_CHECK(validUtf8(lower) == validUtf8(s));

  if (validUtf8(s)) {
    FUZZ_CHECK(base::Utf16ToUtf8(base::Utf8ToUtf16(s)) == s);
  }

  const std::string_view t = base::TrimSpace(s);
  FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  std::size_t total = 0;
  for (const std::string_view w : base::Fields(s)) {
    FUZZ_CHECK(!w.empty());
    FUZZ_CHECK(base::TrimSpace(w) == w);
    total += w.size();
  }
  FUZZ_CHECK(total <= t.size());

  if (size >= 8) {
    std::int64_t d;
    std::memcpy(&d, data, sizeof d);
    const std::string text = base::FormatDuration(d);
    FUZZ_CHECK(!text.empty() && text.back() == 's');
  }
  return 0;
}
