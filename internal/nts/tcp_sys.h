// The system's half of DialTCP (tcp.cpp holds the portable half: the
// deadline, the cancellation and the connect's steps): one non-blocking
// socket and its calls, none of which waits longer than it is told.
// tcp_posix.cpp and tcp_windows.cpp hold them. A failure is
// SocketError(what was done, the system's error code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/nts/stream.h"

namespace horolin::nts::sys {

using Socket = std::intptr_t;  // a file descriptor, or a SOCKET

base::Error SocketError(const char* op, int code);

// A non-blocking TCP socket with its connect to ip:port started; pending
// is set when the connect goes on without us (wait for Ready::Connect,
// then ask ConnectError).
base::Result<Socket> StartConnect(const IP16& ip, std::uint16_t port, bool& pending);
// What became of a pending connect: 0, or the system's error code.
int ConnectError(Socket s);

enum class Ready { Read, Write, Connect };
// Waits at most `wait` for s to be ready: true when it is, false when the
// wait is over first. op names the wait in an error.
base::Result<bool> WaitReady(Socket s, Ready what, base::Duration wait, const char* op);

// What the system takes or gives at once: the bytes moved (0 for a read at
// the end of the stream), or nothing when the call would have to wait.
base::Result<std::optional<std::size_t>> Receive(Socket s, std::uint8_t* buf, std::size_t len);
base::Result<std::optional<std::size_t>> Send(Socket s, const std::uint8_t* data, std::size_t len);

void Close(Socket s);

}  // namespace horolin::nts::sys
