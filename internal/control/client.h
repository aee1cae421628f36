// horolinctl's end of the control channel: one request, one reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::control {

// One connection to the channel, bounded by the deadline it was made with.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual base::Status Write(std::string_view data) = 0;
  // Says that the request is complete (where the channel can say so).
  virtual void CloseWrite() = 0;
  // The reply: everything up to kReplyEnd or the end of the connection,
  // at most limit bytes.
  virtual base::Result<std::string> ReadAll(std::size_t limit) = 0;
};

// Connects to the channel at path (ChannelPath applied already) before
// deadline; every later call is bounded by it too. A channel where nobody
// listens fails with ErrorKind::NotExist; one whose places stay taken until
// the deadline, with ErrorKind::Timeout.
base::Result<std::unique_ptr<Connection>> Dial(const std::string& path, base::Instant deadline);

// Dial, write request, and the whole reply, all within timeout.
base::Result<std::string> Call(const std::string& path, std::string_view request,
                               base::Duration timeout);

}  // namespace horolin::control
