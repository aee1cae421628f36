// The byte stream the key exchange runs over, and the system's TCP behind
// it. Every wait of a system stream (connect, read, write) ends at its
// deadline, measured on the given clock, or soon after cancel fires.
//
// An address is 16 bytes, an IPv4 address in its IPv4-mapped form, as the
// engine keeps it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::nts {

class Stream {
 public:
  virtual ~Stream() = default;
  // At most len bytes, at least one; 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) = 0;
  // Some of the bytes, at least one.
  virtual base::Result<std::size_t> Write(const std::uint8_t* data, std::size_t len) = 0;
};

using IP16 = std::array<std::uint8_t, 16>;

base::Result<std::unique_ptr<Stream>> DialTCP(const IP16& ip, std::uint16_t port,
                                              base::Instant deadline,
                                              std::shared_ptr<base::Clock> clock,
                                              const base::Cancellation& cancel);

}  // namespace horolin::nts
