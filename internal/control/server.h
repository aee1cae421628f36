// The daemon's end of the control channel: one thread that listens on the
// channel (a named pipe on Windows, a Unix socket elsewhere) and serves up
// to kMaxClients connections at once, one request each (protocol.h). Every
// connection is bounded in size (kMaxRequestBytes) and time
// (kRequestTimeout): a client that writes too much gets an error reply, one
// that writes nothing is dropped at its deadline, and when all places are
// taken the longest-waiting client that has not finished its request makes
// room for a new one (the Unix socket when a newcomer is waiting; the pipe,
// which cannot show a waiting client, as soon as its last free instance is
// taken). Nothing a client does reaches further than its handler call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/control/protocol.h"
#include "internal/logging/logging.h"

namespace horolin::control {

inline constexpr int kMaxClients = 8;

// The reply document to one parsed request of a caller allowed to make it;
// called on the server's thread, so it must not wait long.
using Handler = std::function<std::string(const Request&)>;

// One connection's request as its bytes arrive.
class RequestBuffer {
 public:
  enum class State { NeedMore, Complete, TooLong };
  // Takes what arrived; Complete once a line feed came (what follows it is
  // ignored), TooLong when kMaxRequestBytes came without one.
  State Feed(std::string_view bytes);
  // The request line, without its line feed (and a carriage return before it).
  std::string_view Line() const;
  bool Empty() const { return buf_.empty(); }
  State Current() const { return state_; }

 private:
  std::string buf_;
  State state_ = State::NeedMore;
};

// The reply to what a client sent: its request line answered, or an error
// for one that is too long or cut short.
std::string ReplyFor(const RequestBuffer& req, Access access, const Handler& handler);

class Server {
 public:
  virtual ~Server() = default;  // stops serving: the thread ends, the channel closes
};

struct ServerOptions {
  // How long a client has from connecting to its whole request, and again
  // to read the reply.
  base::Duration requestTimeout = kRequestTimeout;
};

// Creates the channel at path (ChannelPath applied already) and starts
// serving it. Fails when the channel cannot be made or is taken: a pipe of
// that name that another process created first, a socket that something
// still listens on, or a path that holds anything but a socket.
base::Result<std::unique_ptr<Server>> Listen(const std::string& path, Handler handler,
                                             std::shared_ptr<logging::Logger> log,
                                             const ServerOptions& opts = {});

}  // namespace horolin::control
