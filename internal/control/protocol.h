// The control channel's protocol: horolinctl writes one request, a JSON
// object on one line ({"command": "tracking"}), and the daemon answers with
// one JSON document, ends it with a NUL byte (no JSON text holds one; a pipe
// has no half-close to say it) and closes the connection. A reply that failed is an
// object with "error" (the message) and "refused" (true when the caller may
// not use the command); any other reply is the command's document, whose
// field names and units are those of the status file.
//
// Who may do what is decided per request from the caller's identity:
// SYSTEM and administrators (on Windows; natively root and the daemon's own
// user) every command, other authenticated local users the read-only ones,
// everyone else nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace horolin::control {

// A request line longer than this (its line feed included) is refused
// unread; the longest real one is a few dozen bytes.
inline constexpr std::size_t kMaxRequestBytes = 4096;
// A reply longer than this is not read: a thousand sources fit.
inline constexpr std::size_t kMaxReplyBytes = 4 << 20;
// A client has this long from connecting to its whole request, and again
// to read the reply.
inline constexpr base::Duration kRequestTimeout = 2 * base::Second;

inline constexpr char kReplyEnd = '\0';

enum class Command { Tracking, Sources, SourceStats, Burst, MakeStep, Reload };

// "tracking", "sources", "sourcestats", "burst", "makestep", "reload".
const char* CommandName(Command c);
std::optional<Command> CommandByName(std::string_view name);
// burst, makestep and reload change what the daemon does; the others only read.
bool ChangesState(Command c);

struct Request {
  Command command = Command::Tracking;
};

// One request line (without its line feed): an object with a "command"
// string naming a command and no other member.
base::Result<Request> ParseRequest(std::string_view line);
// The line a client writes for c, line feed included.
std::string RequestLine(Command c);

enum class Access { None, ReadOnly, Full };

// What a caller is, as its token (or socket credentials) says.
struct Caller {
  bool system = false;         // LocalSystem (or root)
  bool admin = false;          // a member of Administrators, enabled (or the daemon's own user)
  bool authenticated = false;  // an authenticated local user
  bool anonymous = false;      // the anonymous logon or a guest
  bool network = false;        // logged on over the network
};
// Anonymous and network callers get nothing whatever else they are.
Access AccessFor(const Caller& c);

// The reply to one request line from a caller with access: the handler's
// document, or an error document for a line that is no request (nothing
// else happens then) or a command the caller may not use.
template <class Handler>
std::string Answer(std::string_view line, Access access, Handler&& handler);

// {"error": message, "refused": refused}, with a line feed.
std::string ErrorReply(std::string_view message, bool refused = false);

// What a reply says, for a client: the document, or its error.
struct Reply {
  std::string document;  // the reply as received
  std::string error;     // empty when the command was carried out
  bool refused = false;
};
base::Result<Reply> ReadReply(std::string_view text);

// The configured name as the system names the channel: on Windows a bare
// name becomes \\.\pipe\NAME; elsewhere (a socket path) it stays.
std::string ChannelPath(std::string_view configured);

template <class Handler>
std::string Answer(std::string_view line, Access access, Handler&& handler) {
  if (access == Access::None) return ErrorReply("access denied", true);
  auto req = ParseRequest(line);
  if (!req) return ErrorReply("bad request: " + req.error().Message());
  if (ChangesState(req->command) && access != Access::Full) {
    return ErrorReply(std::string(CommandName(req->command)) + " needs an administrator", true);
  }
  return handler(*req);
}

}  // namespace horolin::control
