// NTP packet decoding: any datagram either fails as too short or decodes
// into a record that encodes back to its first 48 bytes; the conversions of
// its fields never fail.
#include <cstring>

#include "internal/ntp/packet.h"
#include "tests/fuzz/fuzz.h"

using namespace horolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = ntp::Decode({data, size});
  if (size < ntp::PacketSize) {
    FUZZ_CHECK(!p.ok());
    FUZZ_CHECK(p.error().Message() == "ntp packet too short");
    return 0;
  }
  FUZZ_CHECK(p.ok());
  const auto wire = ntp::Encode(*p);
  FUZZ_CHECK(std::memcmp(wire.data(), data, ntp::PacketSize) == 0);

  FUZZ_CHECK(ntp::ShortToDuration(p->RootDelay) >= 0);
  FUZZ_CHECK(ntp::ShortToDuration(p->RootDispersion) < 65536 * base::Second);
  const std::string ref = ntp::ReferenceIDString(p->Stratum, p->ReferenceID);
  if (p->Stratum <= 1) {
    FUZZ_CHECK(ref.size() == 4);
  } else {
    FUZZ_CHECK(ref.size() >= 7 && ref.size() <= 15);
  }
  FUZZ_CHECK(fuzz::PrintableMessage(ref));
  for (const std::uint64_t ts : {p->ReferenceTime, p->OriginTime, p->ReceiveTime, p->TransmitTime}) {
    const base::Instant t = ntp::TimestampToTime(ts);
    FUZZ_CHECK((ts == 0) == (t == base::Instant()));
  }
  return 0;
}
