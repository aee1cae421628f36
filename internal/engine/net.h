// Addresses and the two network seams of the engine: a UDP socket connected
// to one endpoint (with one deadline for both send and receive), and a name
// resolver. Address parsing and canonical rendering are portable code; the
// system implementations live in net_posix.cpp and net_windows.cpp.
//
// An IPAddr always holds 16 bytes; an IPv4 address is kept in its IPv4-mapped
// form (::ffff:a.b.c.d) and is rendered and dialled as IPv4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::engine {

// The receive buffer asked for on every socket: room for the datagrams of a
// flood that arrive while a reply is awaited, so that fewer honest replies
// are dropped behind them. The system may grant less; that is not an error.
inline constexpr int kReceiveBufferBytes = 256 * 1024;

struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};

  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// A literal IPv4 (dotted decimal, no leading zeros) or IPv6 address without a
// zone; nothing otherwise.
std::optional<IPAddr> ParseIP(std::string_view text);
// Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 otherwise
// (lower case, the longest run of two or more zero groups written "::").
std::string FormatIP(const IPAddr& ip);

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port", "[host]:port" or "[host%zone]:port". The port is not checked.
base::Result<HostPort> SplitHostPort(std::string_view text);
// Brackets the host when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct UDPEndpoint {
  IPAddr ip;
  std::uint16_t port = 0;
  std::string String() const { return JoinHostPort(FormatIP(ip), std::to_string(port)); }
};

// One UDP socket connected to one endpoint: it receives only datagrams from
// that endpoint. Closed when destroyed.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Bounds every later Write and Read; past it they fail with "i/o timeout".
  virtual void SetDeadline(base::Instant deadline) = 0;
  virtual base::Status Write(const std::uint8_t* data, std::size_t len) = 0;
  // One datagram; a longer one is cut to len or reported as a failure.
  virtual base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) = 0;
  // When the system's network stack saw the datagram of the last Read
  // arrive, on the clock the network was made with; nothing when the stack
  // gives no such stamp. It leaves out the time between the arrival and the
  // return of the receive call, which a busy host makes long and uneven.
  virtual std::optional<base::Instant> ReceiveStamp() { return std::nullopt; }
  // When the stack sent the datagram of the last Write, likewise; nothing
  // when it offers none. Asked once the answer is in, long after the send.
  virtual std::optional<base::Instant> TransmitStamp() { return std::nullopt; }
  // Whether the stack stamps this socket's arrivals: a datagram may then
  // wait in the socket and be read later without losing when it came.
  virtual bool StampsArrivals() const { return false; }
  // Whether a datagram waits to be read now, without waiting for one.
  virtual bool Readable() { return true; }
};

class Network {
 public:
  virtual ~Network() = default;
  // A new socket, and so a new local port, for every call.
  virtual base::Result<std::unique_ptr<UDPConn>> DialUDP(const UDPEndpoint& remote) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Both address families, in the resolver's order. Gives up with a failure
  // as soon as cancel fires.
  virtual base::Result<std::vector<IPAddr>> LookupIP(const base::Cancellation& cancel,
                                                     const std::string& host) = 0;
};

// The system's sockets; deadlines are measured on clock.
std::shared_ptr<Network> SystemNetwork(std::shared_ptr<base::Clock> clock);
// The system resolver (getaddrinfo). A lookup abandoned on cancellation
// finishes on its own thread and its answer is dropped.
std::shared_ptr<Resolver> SystemResolver();

// Resolves "host:port" to one endpoint the way the exchange needs it: a
// literal is used as it is (never sent to the resolver), a name is looked up
// and its first IPv4 address taken, or its first address when it has none.
// A lookup gives up when cancel fires.
base::Result<UDPEndpoint> ResolveUDP(Resolver& resolver, std::string_view hostPort,
                                     const base::Cancellation& cancel = base::Cancellation());

}  // namespace horolin::engine
