/*
 * Sends frames over a connected socket pair and checks what the frame reader and writer tell of
 * success, an oversize length, a closed peer and silence. A frame is a four-byte length followed
 * by the body, and ReadFrame hands over the body alone. Each call gets a deadline of its own.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "Common/DisplayControlRpc.h"
#include "Common/FrameIo.h"
#include "Common/UniqueFd.h"

namespace {

using namespace DisplayControlRpc;
using namespace std::chrono_literals;

struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.Reset(fds[0]);
        b.Reset(fds[1]);
    }
    Tools::UniqueFd a;
    Tools::UniqueFd b;
};

Deadline Soon() { return std::chrono::steady_clock::now() + 2s; }

// Bytes waiting unread in the socket, or -1 if the query fails.
int Unread(int fd) {
    int count = -1;
    ::ioctl(fd, FIONREAD, &count);
    return count;
}

TEST(DisplayControlFrameIo, FramesCrossOneAfterAnother) {
    SocketPair pair;
    const auto first = EncodeRequest({Opnum::OpenDisplaySessionWithMode, {2, 2, 60}, 0});
    const auto second = EncodeReply({170, 0});
    ASSERT_EQ(WriteFrame(pair.a.Get(), first, Soon()), IoResult::Ok);
    // Both frames now lie in one stream with nothing between them, so the first read must stop
    // exactly at its own end.
    ASSERT_EQ(WriteFrame(pair.a.Get(), second, Soon()), IoResult::Ok);

    std::vector<std::uint8_t> body;
    ASSERT_EQ(ReadFrame(pair.b.Get(), body, Soon()), IoResult::Ok);
    EXPECT_EQ(body, std::vector<std::uint8_t>(first.begin() + 4, first.end()));
    ASSERT_EQ(ReadFrame(pair.b.Get(), body, Soon()), IoResult::Ok);
    Reply reply;
    ASSERT_EQ(DecodeReply(body, reply), 0u);
    EXPECT_EQ(reply.status, 170u);
}

TEST(DisplayControlFrameIo, OversizeLengthIsRefusedWithoutReadingTheBody) {
    SocketPair pair;
    // The length is stored low byte first: 0x01 + 0x04 * 256 = 1025.
    std::vector<std::uint8_t> frame = {0x01, 0x04, 0x00, 0x00};  // length 1025
    frame.resize(4 + 1025, 0xAA);
    ASSERT_EQ(WriteFrame(pair.a.Get(), frame, Soon()), IoResult::Ok);

    std::vector<std::uint8_t> body = {1, 2, 3};
    EXPECT_EQ(ReadFrame(pair.b.Get(), body, Soon()), IoResult::Malformed);
    EXPECT_EQ(Unread(pair.b.Get()), 1025) << "only the length field was read";
    EXPECT_EQ(body, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(DisplayControlFrameIo, PeerClosingMidFrameAndSilenceAreTold) {
    {
        SocketPair pair;
        const auto frame = EncodeReply({0, 1});
        // One byte short, so the reader is still waiting for the end of the body when the peer
        // closes.
        ASSERT_EQ(WriteFrame(pair.a.Get(), std::span(frame).first(frame.size() - 1), Soon()), IoResult::Ok);
        pair.a.Reset();
        std::vector<std::uint8_t> body;
        EXPECT_EQ(ReadFrame(pair.b.Get(), body, Soon()), IoResult::Closed);
        EXPECT_EQ(WriteFrame(pair.b.Get(), frame, Soon()), IoResult::Closed) << "and no SIGPIPE";
    }
    {
        SocketPair pair;
        std::vector<std::uint8_t> body;
        // The other end stays open, so silence runs into the 50 ms deadline instead of counting as
        // closed.
        EXPECT_EQ(ReadFrame(pair.b.Get(), body, std::chrono::steady_clock::now() + 50ms), IoResult::TimedOut);
    }
}

}  // namespace
