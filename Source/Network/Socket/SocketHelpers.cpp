// Socket helpers: the network log line, start-up and closing, a stop that wakes a poll, host texts.
#include "SocketHelpers.h"

#include "Logging/Logger.h"
#include "Platform/Net/ErrorCodes.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace Network {

namespace {

// Builds log lines and provides the helpers for closing sockets and waking a poll. LogLine sends
// the logger what FormatLogLine returns, with control bytes in the message escaped first, so a
// newline inside it appears as \x0a and cannot split one entry in two. StopWake turns a stop
// request into a readable descriptor that can be polled beside a socket.
std::string EscapeControlBytes(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the
        // cast keeps UTF-8 text unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            result += escaped;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

std::string FormatLogLine(const char* category, const std::string& message) {
    const std::string name = (category == nullptr || *category == '\0') ? "Network" : category;
    return "[Pondrell Screen][" + name + "] " + EscapeControlBytes(message) + "\r\n";
}

void LogLine(const char* category, const std::string& message) { Logging::Log(FormatLogLine(category, message)); }

bool EnsureWinsock() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = true; });
    return started;
}

std::string WinsockErrorText(const std::string& prefix, int code) {
    std::string text = Platform::Net::ErrorText(code);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    if (text.empty()) {
        return prefix + ": Winsock error " + std::to_string(code);
    }
    return prefix + ": " + text;
}

void CloseSocket(Socket socket) { Platform::Net::CloseSocket(socket); }

void ShutdownJoinClose(Socket socket, std::thread thread) {
    // Shutting down first lets a thread blocked on the socket return, so the join can finish.
    // Closing comes last, since the number could otherwise be reused while that thread still uses
    // it. A thread cannot join itself, hence the detach.
    Platform::Net::ShutdownSocket(socket);
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    if (socket != kInvalidSocket) {
        ::close(socket);
    }
}

StopWake::StopWake(std::stop_token stop, std::function<void(int)> afterClose)
    : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
      afterClose_(std::move(afterClose)) {
    // If stop was already requested, the callback runs right here, so fd_ must be set before this.
    callback_.emplace(std::move(stop), [this] {
        if (fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    });
}

StopWake::~StopWake() {
    // Ending the registration waits for a callback running on another thread; only then is
    // the number freed, so a stop can never write into whatever the system hands it to next.
    callback_.reset();
    if (fd_ < 0) return;
    ::close(fd_);
    // The number is already closed here: it serves as an identifier, not for I/O.
    if (afterClose_) afterClose_(fd_);
}

std::string NumericHost(const sockaddr* address, int length) {
    if (length <= 0) {
        return {};
    }
    return Platform::Net::NumericHost(address, static_cast<socklen_t>(length));
}

}  // namespace Network
