/*
 * Moves length-prefixed frames over a socket, with each wait bounded by one absolute deadline, so
 * a peer that trickles bytes cannot stretch a call. Both directions loop the same way: poll for
 * readiness, make one non-blocking transfer, advance by what it moved. The reader takes the length
 * field first, has it checked, and only then allocates and reads exactly that many bytes.
 */
#include "Common/FrameIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "Common/DisplayControlRpc.h"
#include "Protocol/ByteOrder.h"

namespace DisplayControlRpc {
namespace {

// Waits until `events` are ready on fd; Ok, TimedOut, or Failed.
IoResult WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        // Rounding up keeps a remainder under a millisecond from becoming 0: with 0.4 ms left,
        // poll waits 1 ms instead of a time-out being reported early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return IoResult::TimedOut;
        }
        pollfd entry{fd, events, 0};
        // The cap keeps the value within poll's int. With 90000 ms left the first poll waits 60000
        // and returns 0, and the loop goes round for the other 30000; EINTR goes round too, with
        // the remainder worked out afresh.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0) {
            // Error and hang-up events count as ready as well; the recv or send that follows turns
            // them into a result.
            return IoResult::Ok;
        }
        if (ready < 0 && errno != EINTR) {
            return IoResult::Failed;
        }
    }
}

bool IsClosedError(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

bool IsRetryError(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

IoResult ReadExactly(int fd, std::uint8_t* data, std::size_t size, Deadline deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (const IoResult waited = WaitFor(fd, POLLIN, deadline); waited != IoResult::Ok) {
            return waited;
        }
        const ssize_t got = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (got == 0) {
            return IoResult::Closed;
        }
        if (got < 0) {
            if (IsRetryError(errno)) {
                continue;
            }
            return IsClosedError(errno) ? IoResult::Closed : IoResult::Failed;
        }
        done += static_cast<std::size_t>(got);
    }
    return IoResult::Ok;
}

}  // namespace

IoResult WriteFrame(int fd, std::span<const std::uint8_t> frame, Deadline deadline) {
    std::size_t done = 0;
    while (done < frame.size()) {
        if (const IoResult waited = WaitFor(fd, POLLOUT, deadline); waited != IoResult::Ok) {
            return waited;
        }
        const ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (IsRetryError(errno)) {
                continue;
            }
            return IsClosedError(errno) ? IoResult::Closed : IoResult::Failed;
        }
        done += static_cast<std::size_t>(sent);
    }
    return IoResult::Ok;
}

IoResult ReadFrame(int fd, std::vector<std::uint8_t>& body, Deadline deadline) {
    std::uint8_t lengthField[kLengthFieldBytes];
    if (const IoResult read = ReadExactly(fd, lengthField, sizeof lengthField, deadline); read != IoResult::Ok) {
        return read;
    }
    std::size_t offset = 0;
    std::uint32_t length = 0;
    ShareScreen::ReadHostU32(lengthField, offset, length);
    if (CheckBodyLength(length) != Status::kSuccess) {
        return IoResult::Malformed;
    }
    std::vector<std::uint8_t> bytes(length);
    if (const IoResult read = ReadExactly(fd, bytes.data(), bytes.size(), deadline); read != IoResult::Ok) {
        return read;
    }
    // The caller's vector is replaced only once the whole body has arrived, so a failed read
    // leaves it as it was.
    body = std::move(bytes);
    return IoResult::Ok;
}

}  // namespace DisplayControlRpc
