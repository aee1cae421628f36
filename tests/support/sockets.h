// The system's socket calls for tests that play the other end of a real
// loopback socket: BSD sockets natively, Winsock on Windows, with one name
// for the handle and its close. Include it first: winsock2.h must come
// before anything that brings in windows.h.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace horolin::test {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket s) { ::closesocket(s); }
// Winsock wants a start before the first socket; the system keeps count.
inline void StartSockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket s) { ::close(s); }
inline void StartSockets() {}
#endif

}  // namespace horolin::test
