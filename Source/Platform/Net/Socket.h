#pragma once

#include <sys/socket.h>

#include <string>

// The socket layer that the network code is written against. It keeps the shape of
// the Windows socket API the network classes were designed for (one socket handle
// type, one invalid value, close = shutdown + close) on top of POSIX sockets.
namespace Platform::Net {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// shutdown(SHUT_RDWR), then close; errors are ignored. A no-op for kInvalidSocket.
void CloseSocket(Socket socket);

// Wakes every thread blocked on the socket (recv, recvfrom, accept) without freeing
// the descriptor: the owner joins those threads first and closes afterwards, so no
// thread can ever act on a descriptor number the kernel has handed out again.
void ShutdownSocket(Socket socket);

// Numeric host text of a socket address; link-local IPv6 addresses carry
// "%<interface index>" (never the interface name), as getnameinfo with a numeric
// scope would give. Empty on failure.
std::string NumericHost(const sockaddr* address, socklen_t length);

}  // namespace Platform::Net
