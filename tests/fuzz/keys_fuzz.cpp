// Symmetric keys: a key file's text either loads into keys that fit their
// type or fails with a printable message that names the line; a reply
// either fails, is a crypto-NAK, or carries exactly the MAC the key gives
// its header. The first byte picks which: even for a key file, odd for a
// reply to a fixed SHA256 key.
#include <algorithm>
#include <cstring>
#include <string>

#include "internal/keys/keys.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  ++data;
  --size;
  if (pick % 2 == 0) {
    auto keys = keys::ParseKeys(fuzz::Text(data, size));
    if (!keys) {
      const std::string& m = keys.error().Message();
      FUZZ_CHECK(m.rfind("line ", 0) == 0);
      FUZZ_CHECK(fuzz::PrintableMessage(m));
      return 0;
    }
    for (const keys::Key& k : *keys) {
      FUZZ_CHECK(k.ID() != 0);
      FUZZ_CHECK(!k.Secret().empty() && k.Secret().size() <= 512);
      if (k.Type() == keys::KeyType::AES128) FUZZ_CHECK(k.Secret().size() == 16);
      auto signedHeader = keys::Sign(k, std::vector<std::uint8_t>(48, 0x5A));
      FUZZ_CHECK(signedHeader.ok());
      FUZZ_CHECK(keys::CheckReply(k, *signedHeader).ok());
    }
    return 0;
  }
  const std::string secret = "fuzzing secret";
  const keys::Key key(7, keys::KeyType::SHA256, std::vector<std::uint8_t>(secret.begin(), secret.end()));
  auto got = keys::CheckReply(key, {data, size});
  if (!got) {
    FUZZ_CHECK(fuzz::PrintableMessage(got.error().Message()));
    return 0;
  }
  FUZZ_CHECK(size >= 52);
  if (got->nak) {
    FUZZ_CHECK(size == 52 && std::all_of(data + 48, data + 52, [](std::uint8_t b) { return b == 0; }));
    return 0;
  }
  // Taken: the key's id and its MAC of the header, cut or whole.
  auto own = keys::Sign(key, {data, 48});
  FUZZ_CHECK(own.ok());
  FUZZ_CHECK(size == own->size() || size == 48 + 4 + 32);
  FUZZ_CHECK(std::memcmp(own->data() + 48, data + 48, std::min(size, own->size()) - 48) == 0);
  return 0;
}
