/*
 * Builds and reads NTP packets with NTS extension fields, for the client and the server side.
 * seal() adds the authenticator last, with all bytes before it as associated data, so every field
 * it should cover must be appended first. Readers split the packet with ParseExtFields and use the
 * authenticator's offset to get those same bytes back. A client keeps the identifier from
 * BuildRequest for CheckReply; a server runs ParseRequest, then VerifyRequest once it has the key,
 * and answers with BuildReply or BuildNAK.
 */
#include "internal/nts/fields.h"

#include <cstring>

namespace horolin::nts {

namespace {

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The nonce and ciphertext of an authenticator's body.
struct AuthBody {
  // Both views point into the body given to parseAuth and must not outlive it.
  ByteView nonce;
  ByteView ciphertext;
};
// The body is two 16-bit lengths, then nonce and ciphertext, each padded to 4 bytes. Lengths 16
// and 18 need 4 + 16 + 20 = 40 bytes, with the ciphertext starting at 20.
base::Result<AuthBody> parseAuth(ByteView body) {
  if (body.size() < 4) return base::Errorf("malformed authenticator");
  const std::size_t nlen = get16(body.data());
  const std::size_t clen = get16(body.data() + 2);
  if (4 + pad4(nlen) + pad4(clen) > body.size()) return base::Errorf("malformed authenticator");
  // Any nonce the AEAD takes; this side always sends 16 bytes.
  if (nlen == 0 || clen < kSIVTagSize) return base::Errorf("malformed authenticator");
  return AuthBody{body.subspan(4, nlen), body.subspan(4 + pad4(nlen), clen)};
}

// header + fields + authenticator over everything before it.
base::Result<Bytes> seal(Bytes wire, const SIVKey& key, ByteView plaintext) {
  std::array<std::uint8_t, kSIVNonceSize> nonce{};
  if (auto st = RandomBytes(nonce); !st) return st.error();
  // Sealed while wire still lacks the authenticator, since the reader authenticates only the bytes
  // before that field.
  auto sealed = AEADSeal(key, nonce, wire, plaintext);
  if (!sealed) return sealed.error();
  Bytes body;
  put16(body, static_cast<std::uint16_t>(nonce.size()));
  put16(body, static_cast<std::uint16_t>(sealed->size()));
  // The 16-byte nonce needs no padding, and the ciphertext comes last, so AppendExtField's padding
  // of the whole body serves it.
  body.insert(body.end(), nonce.begin(), nonce.end());
  body.insert(body.end(), sealed->begin(), sealed->end());
  AppendExtField(wire, kEFAuthenticator, body);
  return wire;
}

// Reads header bytes up to 15, so the caller must have checked the size; CheckReply does so
// through ParseExtFields.
bool isNAK(ByteView packet) {
  // Stratum 0 and the kiss code in the reference identifier.
  return packet[1] == 0 && get16(packet.data() + 12) == (kKissNTSN >> 16) &&
         get16(packet.data() + 14) == (kKissNTSN & 0xFFFF);
}

}  // namespace

// The bodies are views into packet, which must outlive the result. Each field's offset is that of
// its type, counted from the start of the packet.
base::Result<std::vector<ExtField>> ParseExtFields(ByteView packet) {
  if (packet.size() < kHeaderSize) return base::Errorf("ntp packet too short");
  std::vector<ExtField> out;
  std::size_t pos = kHeaderSize;
  while (pos < packet.size()) {
    if (packet.size() - pos < 4) return base::Errorf("truncated extension field");
    const std::uint16_t type = get16(packet.data() + pos);
    const std::size_t len = get16(packet.data() + pos + 2);
    // The length includes the field's own 4 bytes. Below 4, len - 4 would wrap, and a zero length
    // would never advance pos.
    if (len < 4 || len % 4 != 0 || len > packet.size() - pos) {
      return base::Errorf("malformed extension field (type 0x%04x, length %zu)",
                          static_cast<unsigned>(type), len);
    }
    out.push_back(ExtField{type, packet.subspan(pos + 4, len - 4), pos});
    pos += len;
  }
  return out;
}

// The length counts the padding, so the true body size is lost: a 5-byte body is sent with length
// 12 and read back as 8 bytes.
void AppendExtField(Bytes& out, std::uint16_t type, ByteView body) {
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(4 + pad4(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  out.resize(out.size() + (pad4(body.size()) - body.size()), 0);
}

base::Result<Request> BuildRequest(ByteView header, const SIVKey& c2s, ByteView cookie,
                                   std::size_t placeholders) {
  if (header.size() != kHeaderSize) return base::Errorf("ntp header of %zu bytes", header.size());
  Request req;
  if (auto st = RandomBytes(req.uid); !st) return st.error();
  Bytes wire(header.begin(), header.end());
  AppendExtField(wire, kEFUniqueIdentifier, req.uid);
  AppendExtField(wire, kEFCookie, cookie);
  // A placeholder is as long as the cookie, so the reply is no larger than
  // the request.
  const Bytes zeros(cookie.size(), 0);
  for (std::size_t i = 0; i < placeholders; ++i) AppendExtField(wire, kEFCookiePlaceholder, zeros);
  // Nothing is encrypted in a request; the empty plaintext still yields a tag over the header and
  // fields.
  auto sealed = seal(std::move(wire), c2s, {});
  if (!sealed) return sealed.error();
  req.wire = std::move(*sealed);
  return req;
}

base::Result<ReplyCheck> CheckReply(ByteView packet, const UID& uid, const SIVKey& s2c) {
  auto fields = ParseExtFields(packet);
  if (!fields) return fields.error();
  bool sawUID = false;
  const ExtField* auth = nullptr;
  for (const ExtField& f : *fields) {
    if (f.type == kEFAuthenticator) {
      auth = &f;
      break;  // what follows is not authenticated and is ignored
    }
    if (f.type == kEFUniqueIdentifier) {
      if (f.body.size() != kUIDSize || std::memcmp(f.body.data(), uid.data(), kUIDSize) != 0) {
        return base::Errorf("unique identifier mismatch");
      }
      sawUID = true;
    }
  }
  // Comes before the NAK test, because the echoed identifier is all that ties an unauthenticated
  // NAK to this request.
  if (!sawUID) return base::Errorf("no unique identifier");
  ReplyCheck out;
  if (!auth) {
    // A NAK cannot be authenticated: the server could not read the cookie.
    if (isNAK(packet)) {
      out.nak = true;
      return out;
    }
    return base::Errorf("no authenticator");
  }
  auto body = parseAuth(auth->body);
  if (!body) return body.error();
  auto plain = AEADOpen(s2c, body->nonce, packet.first(auth->offset), body->ciphertext);
  if (!plain) return plain.error();
  // The encrypted fields, read as a packet of their own behind a dummy header.
  Bytes inner(kHeaderSize, 0);
  inner.insert(inner.end(), plain->begin(), plain->end());
  auto innerFields = ParseExtFields(inner);
  if (!innerFields) return innerFields.error();
  for (const ExtField& f : *innerFields) {
    if (f.type == kEFCookie && !f.body.empty()) {
      // Copied, since the field bodies point into inner, which ends with this call.
      out.cookies.emplace_back(f.body.begin(), f.body.end());
    }
  }
  // A reply that passed authentication can be a NAK as well, and then still returns its cookies.
  out.nak = isNAK(packet);
  return out;
}

// Needs no key, as the cookie has to be read before the key is known. Nothing here is
// authenticated until VerifyRequest succeeds. The result holds copies, not views into packet.
base::Result<ServerRequest> ParseRequest(ByteView packet) {
  auto fields = ParseExtFields(packet);
  if (!fields) return fields.error();
  ServerRequest req;
  int uids = 0;
  int cookies = 0;
  bool sawAuth = false;
  for (const ExtField& f : *fields) {
    switch (f.type) {
      case kEFUniqueIdentifier:
        if (f.body.size() != kUIDSize) return base::Errorf("malformed unique identifier");
        std::memcpy(req.uid.data(), f.body.data(), kUIDSize);
        ++uids;
        break;
      case kEFCookie:
        req.cookie.assign(f.body.begin(), f.body.end());
        ++cookies;
        break;
      case kEFCookiePlaceholder:
        ++req.placeholders;
        break;
      case kEFAuthenticator: {
        auto body = parseAuth(f.body);
        if (!body) return body.error();
        req.authOffset = f.offset;
        req.nonce.assign(body->nonce.begin(), body->nonce.end());
        req.ciphertext.assign(body->ciphertext.begin(), body->ciphertext.end());
        sawAuth = true;
        break;
      }
      default:
        break;
    }
    // The break inside the switch leaves only the switch; this one ends the loop, so fields after
    // the authenticator are ignored.
    if (sawAuth) break;
  }
  // Counting refuses both missing and repeated fields, so a value overwritten by a duplicate is
  // never returned.
  if (uids != 1) return base::Errorf("no unique identifier");
  if (cookies != 1) return base::Errorf("not one cookie");
  if (!sawAuth) return base::Errorf("no authenticator");
  return req;
}

// Takes the same packet ParseRequest read, as authOffset refers to it. Only the success of
// decryption counts; the plaintext is dropped.
base::Status VerifyRequest(ByteView packet, const ServerRequest& req, const SIVKey& c2s) {
  if (req.authOffset > packet.size()) return base::Errorf("authentication failed");
  auto plain = AEADOpen(c2s, req.nonce, packet.first(req.authOffset), req.ciphertext);
  if (!plain) return plain.error();
  return base::Ok();
}

base::Result<Bytes> BuildReply(ByteView header, const UID& uid, const SIVKey& s2c,
                               const std::vector<Bytes>& cookies) {
  if (header.size() != kHeaderSize) return base::Errorf("ntp header of %zu bytes", header.size());
  Bytes wire(header.begin(), header.end());
  AppendExtField(wire, kEFUniqueIdentifier, uid);
  Bytes plain;
  // Cookies travel as fields inside the ciphertext, where CheckReply parses them again; the
  // identifier stays in the clear for matching before decryption.
  for (const Bytes& c : cookies) AppendExtField(plain, kEFCookie, c);
  return seal(std::move(wire), s2c, plain);
}

// Carries no authenticator. The caller's header must already hold stratum 0 and the kiss code, by
// which CheckReply recognises it.
Bytes BuildNAK(ByteView header, const UID& uid) {
  Bytes wire(header.begin(), header.end());
  AppendExtField(wire, kEFUniqueIdentifier, uid);
  return wire;
}

}  // namespace horolin::nts
