// The control channel's request reader on arbitrary bytes, arriving in
// arbitrary pieces: every connection gets one reply that is a JSON object,
// the handler sees only well-formed requests, and a caller with read-only
// access never reaches burst or makestep.
#include <string>

#include "internal/base/json.h"
#include "internal/control/protocol.h"
#include "internal/control/server.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  for (const control::Access access : {control::Access::ReadOnly, control::Access::Full}) {
    control::RequestBuffer req;
    for (std::size_t i = 0; i < bytes.size() && req.Current() == control::RequestBuffer::State::NeedMore;
         i += piece) {
      req.Feed(bytes.substr(i, piece));
    }
    FUZZ_CHECK(req.Line().size() <= control::kMaxRequestBytes);
    int calls = 0;
    const std::string reply = control::ReplyFor(req, access, [&](const control::Request& r) {
      ++calls;
      FUZZ_CHECK(access == control::Access::Full || !control::ChangesState(r.command));
      return std::string("{\"ok\": true}\n");
    });
    auto parsed = control::ReadReply(reply);
    FUZZ_CHECK(parsed.ok());
    const bool wellFormed = req.Current() != control::RequestBuffer::State::TooLong &&
                            control::ParseRequest(req.Line()).ok();
    FUZZ_CHECK(calls <= 1);
    FUZZ_CHECK(calls == 0 || wellFormed);
    FUZZ_CHECK((calls == 1) == parsed->error.empty());
    // What the client prints of an error cannot break its line or hide in escapes.
    if (calls == 0) FUZZ_CHECK(fuzz::PrintableMessage(parsed->error));
  }
  return 0;
}
