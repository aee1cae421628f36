// Authenticated NTP (RFC 8915 section 5): the extension fields that follow
// the 48-byte header (RFC 7822 layout: type, length of the whole field, body
// padded with zeros to a multiple of 4 bytes).
//
// A client request carries a Unique Identifier (32 random bytes), one
// cookie, Cookie Placeholders for the cookies it is short of, and last the
// NTS Authenticator and Encrypted Extension Fields field: a fresh nonce and
// the AEAD of an empty plaintext over everything before it, sealed with the
// client-to-server key. The reply echoes the identifier and authenticates
// with the server-to-client key; its encrypted part holds the new cookies.
// Both sides are here, so the client and the test server share one codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/nts/siv.h"

namespace horolin::nts {

enum ExtFieldType : std::uint16_t {
  kEFUniqueIdentifier = 0x0104,
  kEFCookie = 0x0204,
  kEFCookiePlaceholder = 0x0304,
  kEFAuthenticator = 0x0404,
};

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kUIDSize = 32;
using UID = std::array<std::uint8_t, kUIDSize>;

// The kiss code of an NTS negative acknowledgement.
inline constexpr std::uint32_t kKissNTSN = 0x4E54534E;  // "NTSN"

struct ExtField {
  std::uint16_t type = 0;
  ByteView body;           // with its padding
  std::size_t offset = 0;  // of the field's first byte in the packet
};

// The fields after the header. Fails when one is shorter than its own
// header, not a multiple of 4 bytes or runs past the packet.
base::Result<std::vector<ExtField>> ParseExtFields(ByteView packet);
// Appends one field, its body padded with zeros to a multiple of 4 bytes.
void AppendExtField(Bytes& out, std::uint16_t type, ByteView body);

// ---- client side

struct Request {
  Bytes wire;  // header and fields
  UID uid;
};
// header is the encoded 48-byte request; placeholders the number of cookies
// asked for beyond the one this request spends.
base::Result<Request> BuildRequest(ByteView header, const SIVKey& c2s, ByteView cookie,
                                   std::size_t placeholders);

struct ReplyCheck {
  bool nak = false;            // an NTS NAK (kiss code NTSN) answering this request
  std::vector<Bytes> cookies;  // the new cookies of an authenticated reply
};
// The reply to the request with identifier uid: authenticated with s2c and
// carrying that identifier, or an NTS NAK carrying it. Anything else is an
// error ("unique identifier mismatch", "no unique identifier", "no
// authenticator", "authentication failed", a malformed field).
base::Result<ReplyCheck> CheckReply(ByteView packet, const UID& uid, const SIVKey& s2c);

// ---- server side

struct ServerRequest {
  UID uid{};
  Bytes cookie;
  std::size_t placeholders = 0;
  std::size_t authOffset = 0;  // where the authenticator begins
  Bytes nonce;
  Bytes ciphertext;
};
// The fields of a client request; fails without exactly one unique
// identifier, one cookie and an authenticator.
base::Result<ServerRequest> ParseRequest(ByteView packet);
// The request authenticates with the client-to-server key of its cookie.
base::Status VerifyRequest(ByteView packet, const ServerRequest& req, const SIVKey& c2s);
// header: the encoded 48-byte reply. The cookies go to the encrypted part.
base::Result<Bytes> BuildReply(ByteView header, const UID& uid, const SIVKey& s2c,
                               const std::vector<Bytes>& cookies);
// header: a 48-byte kiss-o'-death with kiss code NTSN; only the identifier follows.
Bytes BuildNAK(ByteView header, const UID& uid);

}  // namespace horolin::nts
