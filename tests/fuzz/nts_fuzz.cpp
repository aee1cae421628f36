// What an NTS server (or someone on the path) sends: the key exchange's
// records, read in pieces of any size, and the extension fields of a reply;
// and the dump file read back at start. None may crash a reader; what the
// readers accept keeps its bounds and reads back the same.
#include <algorithm>

#include "internal/nts/dump.h"
#include "internal/nts/fields.h"
#include "internal/nts/records.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nts::ByteView in(data, size);

  // Key exchange records, fed in pieces whose size the first byte chooses.
  const std::size_t piece = size > 0 ? std::size_t{data[0]} % 64 + 1 : 1;
  nts::MessageReader reader;
  bool ok = true;
  for (std::size_t at = 0; at < size && ok; at += piece) {
    ok = reader.Feed(in.subspan(at, std::min(piece, size - at))).ok();
  }
  std::size_t total = 0;
  for (const auto& r : reader.Records()) {
    FUZZ_CHECK(r.body.size() <= nts::kMaxRecordBody);
    total += 4 + r.body.size();
  }
  FUZZ_CHECK(total <= nts::kMaxMessage);
  if (auto resp = nts::ParseServerResponse(reader.Records())) {
    FUZZ_CHECK(!resp->cookies.empty() && resp->cookies.size() <= nts::kMaxCookies);
    FUZZ_CHECK(resp->aead == nts::kAEADAESSIVCMAC256);
    nts::MessageReader again;
    FUZZ_CHECK(again.Feed(nts::ServerResponse(*resp)).ok() && again.Done());
    auto back = nts::ParseServerResponse(again.Records());
    FUZZ_CHECK(back.ok() && back->cookies == resp->cookies && back->server == resp->server &&
               back->port == resp->port);
  } else {
    FUZZ_CHECK(fuzz::PrintableMessage(resp.error().Message()));
  }
  (void)nts::ParseClientRequest(reader.Records());

  // A reply and a request with extension fields.
  nts::UID uid{};
  nts::SIVKey key{};
  if (auto reply = nts::CheckReply(in, uid, key)) {
    // Only a NAK can pass without the key; nothing here authenticates.
    FUZZ_CHECK(reply->nak && reply->cookies.empty());
  } else {
    FUZZ_CHECK(fuzz::PrintableMessage(reply.error().Message()));
  }
  if (auto req = nts::ParseRequest(in)) {
    FUZZ_CHECK(req->authOffset >= nts::kHeaderSize && req->authOffset < size);
    (void)nts::VerifyRequest(in, *req, key);
  }

  // The dump file.
  if (auto d = nts::DecodeDump(fuzz::Text(data, size))) {
    auto back = nts::DecodeDump(nts::EncodeDump(*d));
    FUZZ_CHECK(back.ok() && back->cookies == d->cookies && back->c2s == d->c2s &&
               back->name == d->name && back->keUnixNanos == d->keUnixNanos);
  }
  return 0;
}
