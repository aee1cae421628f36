/*
 * Runs one request and reply over a Connection, returning the first failure.
 */
#include "internal/control/client.h"

#include "internal/base/clock.h"
#include "internal/control/protocol.h"

namespace horolin::control {

base::Result<std::string> Call(const std::string& path, std::string_view request,
                               base::Duration timeout) {
  // The timeout becomes one fixed instant, so slow connecting leaves less time for the reply.
  auto conn = Dial(path, base::SystemClock()->Now() + timeout);
  if (!conn) return conn.error();
  if (auto st = (*conn)->Write(request); !st) return st.error();
  (*conn)->CloseWrite();
  return (*conn)->ReadAll(kMaxReplyBytes);
}

}  // namespace horolin::control
