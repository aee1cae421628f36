// NTS-KE records (RFC 8915 section 4): a 16-bit word (critical bit and a
// 15-bit type), a 16-bit body length and the body, big-endian. A message is
// a sequence of records that ends with End of Message.
//
// Both sides of the key exchange are here, so the client and the test
// server share one codec: the client's request and the reading of the
// server's answer, the server's reading of a request and its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/nts/siv.h"

namespace horolin::nts {

enum RecordType : std::uint16_t {
  kRecEndOfMessage = 0,
  kRecNextProtocol = 1,
  kRecError = 2,
  kRecWarning = 3,
  kRecAEADAlgorithm = 4,
  kRecNewCookie = 5,
  kRecNTPv4Server = 6,
  kRecNTPv4Port = 7,
};

inline constexpr std::uint16_t kProtocolNTPv4 = 0;
inline constexpr std::uint16_t kDefaultKEPort = 4460;
// Cookies a client keeps, and so asks for.
inline constexpr std::size_t kMaxCookies = 8;
// Caps of one message as read: a record's body and the whole message.
inline constexpr std::size_t kMaxRecordBody = 1024;
inline constexpr std::size_t kMaxMessage = 16384;
// The exporter label and the length of each key.
inline constexpr char kExporterLabel[] = "EXPORTER-network-time-security";

struct Record {
  bool critical = false;
  std::uint16_t type = 0;
  Bytes body;
};

void AppendRecord(Bytes& out, const Record& r);
// A record whose body is 16-bit words.
Record WordsRecord(std::uint16_t type, bool critical, std::initializer_list<std::uint16_t> words);

// Collects records from a byte stream as it arrives, within the caps: a
// record longer than kMaxRecordBody or a message past kMaxMessage is an
// error. Done once End of Message has been read; bytes after it are an
// error.
class MessageReader {
 public:
  base::Status Feed(ByteView data);
  bool Done() const { return done_; }
  const std::vector<Record>& Records() const { return records_; }

 private:
  Bytes pending_;
  std::size_t total_ = 0;
  bool done_ = false;
  std::vector<Record> records_;
};

// The context of the exporter for one direction of the NTPv4 keys: the
// protocol id, the AEAD id and 0 for client to server, 1 for server to client.
std::array<std::uint8_t, 5> ExporterContext(std::uint16_t aead, bool serverToClient);

// The client's request: Next Protocol (NTPv4), AEAD (AES-SIV-CMAC-256), End
// of Message.
Bytes ClientRequest();

// What the server's answer grants.
struct KEResponse {
  std::uint16_t aead = 0;
  std::vector<Bytes> cookies;  // at most kMaxCookies are kept
  std::string server;          // NTPv4 Server: empty for the key exchange's own host
  std::optional<std::uint16_t> port;
  std::vector<std::uint16_t> warnings;  // sent by a server; a client refuses any
};

// Reads the server's records. Fails on an Error record ("server error N"), a
// Warning ("server warning N": none is defined, so none is understood),
// a critical record it does not understand, a protocol other than NTPv4
// ("server offered no NTPv4"), no AES-SIV-CMAC-256 ("server offered no
// supported AEAD"), no cookie, or a malformed record.
base::Result<KEResponse> ParseServerResponse(const std::vector<Record>& records);

// The server side: what a client asked for.
struct KERequest {
  std::vector<std::uint16_t> protocols;
  std::vector<std::uint16_t> aeads;
};
base::Result<KERequest> ParseClientRequest(const std::vector<Record>& records);
// The server's answer to a request it accepts.
Bytes ServerResponse(const KEResponse& r);

}  // namespace horolin::nts
