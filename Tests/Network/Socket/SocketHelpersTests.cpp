// The network log line, socket start-up and socket error texts.
#include "Network/Socket/SocketHelpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>

#include "Platform/Net/ErrorCodes.h"

namespace Network {
namespace {

// Checks the socket helpers against exact texts and real descriptors: log lines, error messages,
// numeric hosts, closing, and StopWake, which turns a stop request into a descriptor that poll can
// wait on. The sockets stay on this host and no fixed port is used. Each test builds its own
// state, so their order does not matter.
TEST(LogLine, NullOrEmptyCategoryMeansNetwork) {
    EXPECT_EQ(FormatLogLine(nullptr, "x"), "[Pondrell Screen][Network] x\r\n");
    EXPECT_EQ(FormatLogLine("", "x"), "[Pondrell Screen][Network] x\r\n");
    EXPECT_EQ(FormatLogLine("Discovery", "y"), "[Pondrell Screen][Discovery] y\r\n");
}

// Control bytes in the message become visible text, a backslash, x and two hex digits, so a
// newline is written as \x0a. The only real line end left is the one the formatter adds.
TEST(LogLine, ControlBytesInTheMessageCannotStartAnotherRecord) {
    const std::string forged = "name\n03 01 10 00 00 [Pondrell Screen][Network] fake\r\x7f\x01";
    const std::string line = FormatLogLine("Network", forged);
    EXPECT_EQ(line,
              "[Pondrell Screen][Network] name\\x0a03 01 10 00 00 [Pondrell Screen][Network] fake\\x0d\\x7f\\x01\r\n");
    // The first newline found is also the last byte, so the whole text is one record.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Bytes above 0x7F (UTF-8 names) stay as they are.
    EXPECT_EQ(FormatLogLine("Network", "caf\xc3\xa9"), "[Pondrell Screen][Network] caf\xc3\xa9\r\n");
}

TEST(EnsureWinsock, AlwaysSucceeds) {
    EXPECT_TRUE(EnsureWinsock());
    EXPECT_TRUE(EnsureWinsock());
}

TEST(WinsockErrorText, RefusedConnectCarriesTheSystemMessage) {
    // Bind a port and close it again, so nothing listens there.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is 0 here, so the system picks a free one; getsockname then writes it into the same
    // address, which the connect below uses.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);

    const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_NE(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Taken before the close, which could replace the last error with its own.
    const int code = Platform::Net::LastError();
    ::close(client);

    EXPECT_EQ(code, Platform::Net::kWsaEconnrefused);
    EXPECT_EQ(WinsockErrorText("Failed to connect IPv6 TCP socket", code),
              std::string("Failed to connect IPv6 TCP socket: ") + std::strerror(ECONNREFUSED));
}

TEST(WinsockErrorText, CodeWithoutSystemTextNamesTheNumber) {
    EXPECT_EQ(WinsockErrorText("Oops", 987654), "Oops: Winsock error 987654");
}

TEST(NumericHost, GivesNumericTextWithDecimalZone) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &address.sin6_addr), 1);
    address.sin6_scope_id = 1;
    EXPECT_EQ(NumericHost(reinterpret_cast<sockaddr*>(&address), sizeof address), "fe80::1%1");
    // Scope 0 means no zone, so no percent sign is written.
    address.sin6_scope_id = 0;
    EXPECT_EQ(NumericHost(reinterpret_cast<sockaddr*>(&address), sizeof address), "fe80::1");
    // A length too short for an address, or no address at all, gives empty text instead of an
    // error.
    EXPECT_EQ(NumericHost(reinterpret_cast<sockaddr*>(&address), 0), "");
    EXPECT_EQ(NumericHost(nullptr, sizeof address), "");
}

TEST(CloseSocket, InvalidSocketIsIgnored) {
    CloseSocket(kInvalidSocket);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    CloseSocket(fd);
    // Cleared first, so the EBADF checked below must come from this fcntl, which fails that way
    // when the number is no longer open.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// The timeout of 0 makes poll answer at once instead of waiting. Anything but one descriptor with
// POLLIN set counts as not readable, a poll error included.
bool ReadableNow(int fd) {
    pollfd waiter{fd, POLLIN, 0};
    return ::poll(&waiter, 1, 0) == 1 && (waiter.revents & POLLIN) != 0;
}

TEST(StopWake, TheDescriptorTurnsReadableWithTheStop) {
    std::stop_source source;
    const StopWake wake(source.get_token());
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(ReadableNow(wake.fd()));
    source.request_stop();
    EXPECT_TRUE(ReadableNow(wake.fd()));
    // Made after the stop: readable from the start.
    const StopWake late(source.get_token());
    EXPECT_TRUE(ReadableNow(late.fd()));
    // A token that can never stop needs no descriptor.
    EXPECT_EQ(StopWake(std::stop_token{}).fd(), -1);
}

TEST(StopWake, AStopDuringItsDestructionNeverWritesIntoTheDescriptorNumbersNextOwner) {
    std::stop_source source;
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    int reused = -1;
    {
        // The second argument is called during destruction with the number just closed. A stop
        // still able to write at that point would write to that number, which by then is the
        // pipe's write end, and the bytes would show up at pipeEnds[0].
        const StopWake wake(source.get_token(), [&](int closed) {
            // The freed number goes to a pipe at once, as the system hands it to the next
            // socket or file it opens; then another thread asks for the stop.
            reused = ::dup3(pipeEnds[1], closed, O_CLOEXEC);
            std::thread([&] { source.request_stop(); }).join();
        });
        ASSERT_GE(wake.fd(), 0);
    }
    // Shows that the callback ran and took the number over; without that, the empty pipe below
    // would prove nothing.
    ASSERT_GE(reused, 0);
    EXPECT_TRUE(source.stop_requested());
    std::uint8_t bytes[8];
    // The pipe is non-blocking and its write end is still open, so being empty shows as -1 with
    // EAGAIN rather than as a wait or an end of file.
    EXPECT_EQ(::read(pipeEnds[0], bytes, sizeof bytes), -1) << "the stop wrote into the descriptor's next owner";
    EXPECT_EQ(errno, EAGAIN);
    ::close(reused);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace Network
