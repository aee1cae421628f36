/*
 * Makes and opens NTS cookies, judges incoming requests and builds the sealed replies or NAKs to
 * them. The server keeps no per-client state: a cookie carries both of the client's keys, so
 * Examine recovers them from the request and Answer uses them to seal the reply and mint new
 * cookies. The cookie key is the state shared between calls, read and replaced under a mutex.
 * Answer relies on the kind, keys and parsed fields that Examine left in the NTSRequest.
 */
#include "tools/ntpserver/nts.h"

#include <cstring>

#include "internal/nts/records.h"

namespace horolin::tools {

namespace {

// A cookie: a nonce, then the client's two keys sealed under the server's
// cookie key with that nonce.
constexpr std::size_t kCookieSize = nts::kSIVNonceSize + nts::kSIVTagSize + 2 * nts::kSIVKeySize;

// The header of an NTS NAK: a kiss-o'-death with the code NTSN.
nts::Bytes nakHeader(nts::ByteView header) {
  nts::Bytes h(header.begin(), header.end());
  // Version and mode stay as they were: 0x24 (version 4, mode 4) becomes 0xE4.
  h[0] = static_cast<std::uint8_t>(0xC0 | (h[0] & 0x3F));  // leap 3: not synchronised
  h[1] = 0;                                                // stratum 0
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<std::uint8_t>(nts::kKissNTSN >> (24 - 8 * i));
  return h;
}

// Spoils the synthetic IV of a sealed reply: its first ciphertext byte.
base::Status spoilAuthenticator(nts::Bytes& wire) {
  auto fields = nts::ParseExtFields(wire);
  if (!fields) return fields.error();
  for (const nts::ExtField& f : *fields) {
    if (f.type != nts::kEFAuthenticator || f.body.size() < 4) continue;
    const std::size_t nonceLen = (std::size_t{f.body[0]} << 8) | f.body[1];
    // Skips the field's 4-byte header, the two 2-byte lengths and the nonce padded to a multiple
    // of four: a 13-byte nonce takes 16 bytes, so the ciphertext starts at offset + 24.
    const std::size_t at = f.offset + 4 + 4 + ((nonceLen + 3) & ~std::size_t{3});
    if (at >= wire.size()) break;
    wire[at] ^= 0x01;
    return base::Ok();
  }
  return base::Errorf("no authenticator to spoil");
}

}  // namespace

base::Result<std::unique_ptr<NTSServer>> NTSServer::Start(const NTSOptions& o,
                                                          std::function<void(const std::string&)> log) {
  nts::InitOpenSSL();
  std::unique_ptr<NTSServer> s(new NTSServer());
  // The key must exist before the listener starts, since that is handed a reference to this
  // server.
  if (auto st = nts::RandomBytes(s->cookieKey_); !st) return st.error();
  if (!o.certFile.empty()) {
    auto l = StartListener(o, *s, std::move(log));
    if (!l) return l.error();
    s->listener_ = std::move(*l);
  }
  return s;
}

NTSServer::~NTSServer() = default;

// Returns a copy, so sealing and opening run without holding the lock.
nts::SIVKey NTSServer::cookieKey() const {
  std::lock_guard lock(mu_);
  return cookieKey_;
}

base::Status NTSServer::Rekey() {
  nts::SIVKey k{};
  // Drawn into a local first: if this fails, the old key stays in use.
  if (auto st = nts::RandomBytes(k); !st) return st.error();
  std::lock_guard lock(mu_);
  cookieKey_ = k;
  return base::Ok();
}

base::Result<nts::Bytes> NTSServer::MakeCookie(const nts::SIVKey& c2s, const nts::SIVKey& s2c) const {
  std::array<std::uint8_t, nts::kSIVNonceSize> nonce{};
  if (auto st = nts::RandomBytes(nonce); !st) return st.error();
  // c2s comes first, then s2c; Examine splits them in the same order.
  nts::Bytes keys(c2s.begin(), c2s.end());
  keys.insert(keys.end(), s2c.begin(), s2c.end());
  auto sealed = nts::AEADSeal(cookieKey(), nonce, {}, keys);
  if (!sealed) return sealed.error();
  nts::Bytes cookie(nonce.begin(), nonce.end());
  cookie.insert(cookie.end(), sealed->begin(), sealed->end());
  return cookie;
}

NTSRequest NTSServer::Examine(nts::ByteView packet) const {
  NTSRequest r;
  if (packet.size() <= nts::kHeaderSize) return r;  // kPlain
  auto req = nts::ParseRequest(packet);
  if (!req) {
    r.kind = NTSRequest::kMalformed;
    r.why = req.error().Message();
    return r;
  }
  // Stored before the cookie is opened, because the NAK for a bad cookie still needs the request's
  // unique identifier.
  r.req = std::move(*req);
  const nts::ByteView cookie = r.req.cookie;
  // The size is checked first, as first() and subspan() need at least a nonce's worth of bytes.
  auto keys = cookie.size() == kCookieSize
                  ? nts::AEADOpen(cookieKey(), cookie.first(nts::kSIVNonceSize), {},
                                  cookie.subspan(nts::kSIVNonceSize))
                  : base::Result<nts::Bytes>(base::Errorf("cookie of %zu bytes", cookie.size()));
  if (!keys || keys->size() != 2 * nts::kSIVKeySize) {
    r.kind = NTSRequest::kBadCookie;
    r.why = keys ? "cookie holds no keys" : "cookie: " + keys.error().Message();
    return r;
  }
  std::memcpy(r.c2s.data(), keys->data(), nts::kSIVKeySize);
  std::memcpy(r.s2c.data(), keys->data() + nts::kSIVKeySize, nts::kSIVKeySize);
  // Comes last because the key that verifies the request is itself inside the cookie.
  if (auto st = nts::VerifyRequest(packet, r.req, r.c2s); !st) {
    r.kind = NTSRequest::kBadAuth;
    r.why = st.error().Message();
    return r;
  }
  r.kind = NTSRequest::kValid;
  return r;
}

base::Result<nts::Bytes> NTSServer::Answer(const NTSRequest& r, nts::ByteView header,
                                           const std::string& reply) const {
  if (r.kind == NTSRequest::kBadCookie || reply == "badcookie") {
    return nts::BuildNAK(nakHeader(header), r.req.uid);
  }
  if (r.kind != NTSRequest::kValid) return base::Errorf("%s", r.why.c_str());
  // The header goes out unchanged here, so this is an ordinary reply without an authenticator, not
  // a kiss.
  if (reply == "noauth") return nts::BuildNAK(header, r.req.uid);
  // A new cookie for the one spent and one for each placeholder, made from
  // the keys this request's cookie carried.
  std::vector<nts::Bytes> cookies;
  // With 2 placeholders, i runs from 0 to 2 and gives three cookies, unless kMaxCookies stops it
  // sooner.
  for (std::size_t i = 0; i <= r.req.placeholders && i < nts::kMaxCookies; ++i) {
    auto c = MakeCookie(r.c2s, r.s2c);
    if (!c) return c.error();
    cookies.push_back(std::move(*c));
  }
  nts::UID uid = r.req.uid;
  // Changed before sealing, so the authenticator still holds and the client reports the identifier
  // instead.
  if (reply == "baduid") uid[0] ^= 0x80;
  auto wire = nts::BuildReply(header, uid, r.s2c, cookies);
  if (!wire) return wire.error();
  if (reply == "badauth") {
    if (auto st = spoilAuthenticator(*wire); !st) return st.error();
  }
  return wire;
}

}  // namespace horolin::tools
