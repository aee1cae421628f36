// The test server's side of Network Time Security: the key exchange (TLS 1.3
// with ALPN "ntske/1" on a TCP port, in a thread of its own), its own cookies
// (the two keys of a client sealed with AES-SIV under a key drawn at start,
// behind a fresh nonce) and authenticated NTP: a request is judged by its
// cookie and authenticator, a reply carries the request's identifier, new
// cookies in its encrypted part and the server-to-client authenticator.
//
// Faults of the key exchange (-ntsfaults, one per connection, repeating):
//   ok, noalpn (the handshake completes without choosing ntske/1), noaead
//   (the answer has no AEAD record), error (an Error record, Internal Server
//   Error).
// Faults of an authenticated reply (reply parts of -faults):
//   badcookie (the cookie is taken for one the server cannot open: an NTS NAK,
//   kiss code NTSN), badauth (a reply whose authenticator does not verify),
//   baduid (an authenticated reply for another Unique Identifier), noauth (the
//   identifier and no authenticator).
//
// The key exchange listens in the host build only (POSIX sockets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/nts/fields.h"
#include "internal/nts/siv.h"

namespace horolin::tools {

inline constexpr const char* kNTSReplies[] = {"badcookie", "badauth", "baduid", "noauth"};
inline constexpr const char* kKEFaults[] = {"ok", "noalpn", "noaead", "error"};

struct NTSOptions {
  std::string certFile;  // PEM chain, leaf first
  std::string keyFile;
  std::string keAddr = "127.0.0.1";
  std::uint16_t kePort = 4460;
  std::string ntpServer;              // the NTPv4 Server record; empty: none
  std::optional<std::uint16_t> ntpPort;  // the NTPv4 Port record; none: 123
  std::vector<std::string> keFaults{"ok"};
};

// What an NTP request brings.
struct NTSRequest {
  enum Kind { kPlain, kMalformed, kBadCookie, kBadAuth, kValid } kind = kPlain;
  std::string why;  // for the log, when not valid
  nts::ServerRequest req;
  nts::SIVKey c2s{};
  nts::SIVKey s2c{};
};

class NTSServer {
 public:
  // The cookie key and, when certFile is set, the key exchange's listener and
  // thread; log receives one line per key exchange.
  static base::Result<std::unique_ptr<NTSServer>> Start(const NTSOptions& o,
                                                        std::function<void(const std::string&)> log);
  ~NTSServer();
  NTSServer(const NTSServer&) = delete;
  NTSServer& operator=(const NTSServer&) = delete;

  // A fresh cookie for the two keys.
  base::Result<nts::Bytes> MakeCookie(const nts::SIVKey& c2s, const nts::SIVKey& s2c) const;
  // A new cookie key: no cookie made before opens any more.
  base::Status Rekey();

  NTSRequest Examine(nts::ByteView packet) const;

  // The answer to a request that is not plain: header is the encoded
  // 48-byte reply, reply the fault's reply part ("ok" or one of kNTSReplies;
  // any other leaves the header as it is and authenticates it). A request
  // with a bad cookie is answered by a NAK whatever the fault.
  base::Result<nts::Bytes> Answer(const NTSRequest& r, nts::ByteView header,
                                  const std::string& reply) const;

  struct Listener {
    virtual ~Listener() = default;
  };

 private:
  NTSServer() = default;
  nts::SIVKey cookieKey() const;
  mutable std::mutex mu_;  // the key exchange's thread makes cookies too
  nts::SIVKey cookieKey_{};
  std::unique_ptr<Listener> listener_;
};

// The key exchange's listener (ke_posix.cpp, ke_windows.cpp): binds, then
// serves one connection at a time until the server is destroyed.
base::Result<std::unique_ptr<NTSServer::Listener>> StartListener(
    const NTSOptions& o, const NTSServer& server, std::function<void(const std::string&)> log);

}  // namespace horolin::tools
