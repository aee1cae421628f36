// The configuration reader on arbitrary text: it returns a Config that
// keeps its invariants or an error fit for a log line, and never crashes.
#include "internal/config/config.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = config::Parse(fuzz::Text(data, size));
  if (!c) {
    FUZZ_CHECK(!c.error().Message().empty());
    FUZZ_CHECK(fuzz::PrintableMessage(c.error().Message()));
    return 0;
  }
  FUZZ_CHECK(!c->Sources.empty());
  FUZZ_CHECK(c->MinPoll >= 3 && c->MinPoll <= c->MaxPoll && c->MaxPoll <= 17);
  FUZZ_CHECK(c->MinSources >= 1);
  FUZZ_CHECK(c->LeapMode == config::LeapModeStep || c->LeapMode == config::LeapModeSmear);
  for (const config::Source& s : c->Sources) {
    FUZZ_CHECK(s.Kind == config::SourceKindServer || s.Kind == config::SourceKindPool);
    FUZZ_CHECK(!s.Address.empty());
  }
  return 0;
}
