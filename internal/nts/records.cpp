/*
 * Turns key exchange messages into bytes and back, for the client and the server. Incoming bytes
 * go through MessageReader::Feed, which cuts them into records and gives meaning to End of Message
 * alone; once Done, the list goes to ParseServerResponse or ParseClientRequest, which judge types
 * and contents. Outgoing messages are built by ClientRequest and ServerResponse, which append
 * records to one buffer and put End of Message last. The parsers keep no state between calls,
 * while a reader serves a single message.
 */
#include "internal/nts/records.h"

#include <algorithm>

namespace horolin::nts {

namespace {

// Shares the first word with the type: 0x8001 is type 1 marked critical, 0x0001 the same type
// unmarked.
constexpr std::uint16_t kCriticalBit = 0x8000;

// The caller makes sure two bytes are there. Bytes 0x11 0x6C give 0x116C, or 4460.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Reads a body as a list of 16-bit words. An empty or odd-sized body is an error, so a successful
// result has at least one word and the loop never reads past the end. The name serves only the
// error text.
base::Result<std::vector<std::uint16_t>> words(const Record& r, const char* name) {
  if (r.body.empty() || r.body.size() % 2 != 0) {
    return base::Errorf("malformed %s record (%zu bytes)", name, r.body.size());
  }
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < r.body.size(); i += 2) out.push_back(get16(&r.body[i]));
  return out;
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A host name or address: printable ASCII without spaces.
bool plausibleHost(const Bytes& b) {
  // This screens characters, not host name syntax. Control bytes, NUL and anything from 0x7F up
  // are refused, so an internationalised name has to arrive in its ASCII form.
  if (b.empty() || b.size() > 255) return false;
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

void AppendRecord(Bytes& out, const Record& r) {
  // The mask keeps a stray top bit in type from marking the record critical; r.critical alone
  // decides that.
  put16(out, static_cast<std::uint16_t>((r.type & 0x7FFF) | (r.critical ? kCriticalBit : 0)));
  put16(out, static_cast<std::uint16_t>(r.body.size()));
  out.insert(out.end(), r.body.begin(), r.body.end());
}

// A critical record of type 1 with the single word 0 is written by AppendRecord as 80 01 00 02 00
// 00.
Record WordsRecord(std::uint16_t type, bool critical, std::initializer_list<std::uint16_t> ws) {
  Record r{critical, type, {}};
  for (std::uint16_t w : ws) put16(r.body, w);
  return r;
}

// May be called with pieces of any size; an incomplete record waits in pending_ for the next call.
// After an error the reader has to be dropped, because pending_ can still hold records already
// added to records_.
base::Status MessageReader::Feed(ByteView data) {
  if (data.empty()) return base::Ok();
  if (done_) return base::Errorf("data after end of message");
  // Counts every byte received, including those already cut into records, and is checked before
  // anything is stored.
  total_ += data.size();
  if (total_ > kMaxMessage) return base::Errorf("message longer than %zu bytes", kMaxMessage);
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  while (pending_.size() - pos >= 4) {
    const std::uint16_t word = get16(&pending_[pos]);
    const std::size_t len = get16(&pending_[pos + 2]);
    // Checked before the body is waited for, so an oversized length fails as soon as the header is
    // in.
    if (len > kMaxRecordBody) return base::Errorf("record of %zu bytes", len);
    // The body is not all here. pos stays at the header, which is read again next time: with 5
    // bytes pending and a length of 2, 5 - 0 - 4 = 1 is too few and all 5 are kept.
    if (pending_.size() - pos - 4 < len) break;
    Record r;
    r.critical = (word & kCriticalBit) != 0;
    r.type = static_cast<std::uint16_t>(word & 0x7FFF);
    r.body.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                  pending_.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
    const bool end = r.type == kRecEndOfMessage;
    records_.push_back(std::move(r));
    if (end) {
      done_ = true;
      // Catches extra bytes in the same piece as End of Message; the test of done_ at the top
      // catches those in a later piece.
      if (pos != pending_.size()) return base::Errorf("data after end of message");
      break;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return base::Ok();
}

// Both ends must build the same five bytes or their exported keys will not match. For AEAD id 15
// they are 0 0 0 15 0 towards the server and 0 0 0 15 1 towards the client.
std::array<std::uint8_t, 5> ExporterContext(std::uint16_t aead, bool serverToClient) {
  return {static_cast<std::uint8_t>(kProtocolNTPv4 >> 8),
          static_cast<std::uint8_t>(kProtocolNTPv4 & 0xFF), static_cast<std::uint8_t>(aead >> 8),
          static_cast<std::uint8_t>(aead & 0xFF), static_cast<std::uint8_t>(serverToClient ? 1 : 0)};
}

// Two records of 4 + 2 bytes and an empty one of 4 make 16 bytes.
Bytes ClientRequest() {
  Bytes out;
  AppendRecord(out, WordsRecord(kRecNextProtocol, true, {kProtocolNTPv4}));
  AppendRecord(out, WordsRecord(kRecAEADAlgorithm, true, {kAEADAESSIVCMAC256}));
  AppendRecord(out, Record{true, kRecEndOfMessage, {}});
  return out;
}

// Records are judged in the order they came, so the first bad one decides the error. The flags
// note which required records were seen, and their absence is reported only after the loop.
base::Result<KEResponse> ParseServerResponse(const std::vector<Record>& records) {
  KEResponse resp;
  bool sawProtocol = false;
  bool sawAEAD = false;
  bool sawEnd = false;
  for (const Record& r : records) {
    switch (r.type) {
      case kRecEndOfMessage:
        sawEnd = true;
        break;
      case kRecNextProtocol: {
        auto w = words(r, "next protocol");
        if (!w) return w.error();
        // The server names the one protocol it chose.
        if (sawProtocol || w->size() != 1 || (*w)[0] != kProtocolNTPv4) {
          return base::Errorf("server offered no NTPv4");
        }
        sawProtocol = true;
        break;
      }
      case kRecError: {
        if (r.body.size() != 2) return base::Errorf("malformed error record");
        return base::Errorf("server error %u", static_cast<unsigned>(get16(r.body.data())));
      }
      case kRecWarning: {
        // No warning code is defined, and one not understood is an error.
        if (r.body.size() != 2) return base::Errorf("malformed warning record");
        return base::Errorf("server warning %u", static_cast<unsigned>(get16(r.body.data())));
      }
      // A second AEAD record is refused even if it repeats the first, as is a second Next Protocol
      // record.
      case kRecAEADAlgorithm: {
        auto w = words(r, "aead");
        if (!w) return w.error();
        if (sawAEAD || w->size() != 1 || (*w)[0] != kAEADAESSIVCMAC256) {
          return base::Errorf("server offered no supported AEAD");
        }
        resp.aead = (*w)[0];
        sawAEAD = true;
        break;
      }
      case kRecNewCookie:
        if (r.body.empty()) return base::Errorf("empty cookie");
        // Cookies beyond kMaxCookies are dropped without an error.
        if (resp.cookies.size() < kMaxCookies) resp.cookies.push_back(r.body);
        break;
      case kRecNTPv4Server:
        if (!plausibleHost(r.body)) return base::Errorf("malformed ntpv4 server record");
        // A repeated Server or Port record replaces the earlier one.
        resp.server.assign(r.body.begin(), r.body.end());
        break;
      case kRecNTPv4Port:
        if (r.body.size() != 2) return base::Errorf("malformed ntpv4 port record");
        resp.port = get16(r.body.data());
        if (*resp.port == 0) return base::Errorf("ntpv4 port 0");
        break;
      default:
        // Unknown records are skipped unless the sender marked them critical.
        if (r.critical) {
          return base::Errorf("unknown critical record type %u", static_cast<unsigned>(r.type));
        }
        break;
    }
    // The break inside the switch leaves only the switch, so the flag is needed to end the loop.
    if (sawEnd) break;
  }
  if (!sawEnd) return base::Errorf("no end of message");
  if (!sawProtocol) return base::Errorf("server offered no NTPv4");
  if (!sawAEAD) return base::Errorf("server offered no supported AEAD");
  if (resp.cookies.empty()) return base::Errorf("server sent no cookies");
  return resp;
}

// Unlike the client's parser, this one accepts repeated protocol and AEAD records and joins their
// lists in order. The AEAD list is not judged here and may come back empty, so the caller has to
// look for one it supports.
base::Result<KERequest> ParseClientRequest(const std::vector<Record>& records) {
  KERequest req;
  bool sawEnd = false;
  for (const Record& r : records) {
    if (r.type == kRecEndOfMessage) {
      sawEnd = true;
      break;
    }
    if (r.type == kRecNextProtocol) {
      auto w = words(r, "next protocol");
      if (!w) return w.error();
      req.protocols.insert(req.protocols.end(), w->begin(), w->end());
    } else if (r.type == kRecAEADAlgorithm) {
      auto w = words(r, "aead");
      if (!w) return w.error();
      req.aeads.insert(req.aeads.end(), w->begin(), w->end());
    } else if (r.critical) {
      return base::Errorf("unknown critical record type %u", static_cast<unsigned>(r.type));
    }
  }
  if (!sawEnd) return base::Errorf("no end of message");
  if (!contains(req.protocols, kProtocolNTPv4)) return base::Errorf("client asked for no NTPv4");
  return req;
}

// Writes what it is given without checking it. With a warning, no cookies or port 0, the result is
// a message that ParseServerResponse refuses.
Bytes ServerResponse(const KEResponse& r) {
  Bytes out;
  AppendRecord(out, WordsRecord(kRecNextProtocol, true, {kProtocolNTPv4}));
  AppendRecord(out, WordsRecord(kRecAEADAlgorithm, true, {r.aead}));
  // One record for each warning, since the client's parser expects a body of exactly 2 bytes.
  for (std::uint16_t w : r.warnings) AppendRecord(out, WordsRecord(kRecWarning, true, {w}));
  if (!r.server.empty()) {
    AppendRecord(out, Record{true, kRecNTPv4Server, Bytes(r.server.begin(), r.server.end())});
  }
  if (r.port) AppendRecord(out, WordsRecord(kRecNTPv4Port, true, {*r.port}));
  for (const Bytes& c : r.cookies) AppendRecord(out, Record{false, kRecNewCookie, c});
  AppendRecord(out, Record{true, kRecEndOfMessage, {}});
  return out;
}

}  // namespace horolin::nts
