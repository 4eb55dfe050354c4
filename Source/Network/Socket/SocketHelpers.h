#pragma once

#include "Platform/Net/Socket.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace Network {

using Platform::Net::kInvalidSocket;
using Platform::Net::Socket;

// Logs "[Pondrell Screen][<category>] <message>" (category "Network" when null or
// empty). Control bytes inside the message are written as "\xNN", so text taken from
// a peer can never end the record or forge another one.
void LogLine(const char* category, const std::string& message);

// The record LogLine hands to the logger, ending in CR LF.
std::string FormatLogLine(const char* category, const std::string& message);

// Stands in for Winsock's one-time start-up (WSAStartup): nothing to start here; kept so
// callers read the same on every platform. Always true.
bool EnsureWinsock();

// prefix + ": " + the system's message for a socket error code (Platform::Net
// numbering), or prefix + ": Winsock error <code>" when the system has none.
std::string WinsockErrorText(const std::string& prefix, int code);

// shutdown both directions, then close; errors ignored; kInvalidSocket is a no-op.
void CloseSocket(Socket socket);

// Ends a socket's worker thread and then the socket: shutdown wakes the thread's blocked
// call (accept, recv, recvfrom), the thread is joined (detached when this runs on it),
// and only then is the descriptor closed, so the thread can never act on a descriptor
// number the system has meanwhile given to another socket.
void ShutdownJoinClose(Socket socket, std::thread thread);

// A descriptor that becomes readable once a stop is requested, for a poll to wait on beside
// its socket; -1 when the token can never be stopped (or no descriptor could be made: the
// caller then still sees the request between its waits).
class StopWake {
public:
    // afterClose (tests only) runs just after the descriptor is closed, given its number.
    explicit StopWake(std::stop_token stop, std::function<void(int)> afterClose = {});
    ~StopWake();
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;

    int fd() const { return fd_; }

private:
    const int fd_;
    std::function<void(int)> afterClose_;
    // Made after fd_ (it may write at once) and ended before fd_ is closed.
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Numeric host text of a socket address ("fe80::1%3" for link-local); empty on failure.
std::string NumericHost(const sockaddr* address, int length);

}  // namespace Network
