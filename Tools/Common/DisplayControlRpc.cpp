/*
 * Turns the channel's hello, request and reply into length-prefixed frames and back, without doing
 * any input or output itself. The encoders build a body and pass it through FrameOf, which puts
 * the length in front. On the receiving side the length is checked first, by CheckBodyLength or
 * within SplitFrame, and the decoders then take the body alone. They check sizes, interface and
 * opnum but not whether a mode's values make sense, so a decoded request still needs
 * DisplayMode::IsValid.
 */
#include "Common/DisplayControlRpc.h"

#include <algorithm>

#include "Common/RpcStatus.h"
#include "Protocol/ByteOrder.h"

namespace DisplayControlRpc {
namespace {

using ShareScreen::AppendHostU32;
using ShareScreen::AppendHostU64;
using ShareScreen::ReadHostU32;
using ShareScreen::ReadHostU64;

constexpr std::size_t kHelloBytes = 16 + 2 + 2;
constexpr std::size_t kOpnumBytes = 4;
constexpr std::size_t kModeBytes = 3 * 4;
constexpr std::size_t kTokenBytes = 8;
constexpr std::size_t kReplyBytes = 4 + kTokenBytes;

// The length counts the body and not itself: a hello has a body of 20 bytes, so the field holds 20
// and the frame is 24 bytes long.
std::vector<std::uint8_t> FrameOf(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> frame;
    frame.reserve(kLengthFieldBytes + body.size());
    AppendHostU32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Keeps the bit pattern, so 0xFFFFFFFF on the wire comes back as the -1 that was cast to unsigned
// when encoding.
std::int32_t ToInt32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

std::string EndpointPath(const std::string& endpoint) {
    if (!endpoint.empty() && endpoint.front() == '/') {
        return endpoint;
    }
    return std::string(kEndpointFolder) + "/" + endpoint;
}

std::vector<std::uint8_t> EncodeHello(const Hello& hello) {
    std::vector<std::uint8_t> body;
    body.insert(body.end(), hello.interfaceId.begin(), hello.interfaceId.end());
    // Two u16 little-endian fields, major first, are one u32 with major in the low half.
    AppendHostU32(body, static_cast<std::uint32_t>(hello.major) | (static_cast<std::uint32_t>(hello.minor) << 16));
    return FrameOf(body);
}

std::vector<std::uint8_t> EncodeRequest(const Request& request) {
    std::vector<std::uint8_t> body;
    AppendHostU32(body, static_cast<std::uint32_t>(request.opnum));
    // An opnum without a branch here sends its number alone. Bodies are thus 4 bytes for opnum 0,
    // 12 for opnum 1 and 16 for opnum 2, and DecodeRequest insists on exactly these sizes.
    if (request.opnum == Opnum::OpenDisplaySessionWithMode) {
        AppendHostU32(body, static_cast<std::uint32_t>(request.mode.width));
        AppendHostU32(body, static_cast<std::uint32_t>(request.mode.height));
        AppendHostU32(body, static_cast<std::uint32_t>(request.mode.refreshRate));
    } else if (request.opnum == Opnum::CloseDisplaySession) {
        AppendHostU64(body, request.session);
    }
    return FrameOf(body);
}

std::vector<std::uint8_t> EncodeReply(const Reply& reply) {
    std::vector<std::uint8_t> body;
    AppendHostU32(body, reply.status);
    // The token is written whatever the status, because DecodeReply accepts nothing but 12 bytes.
    AppendHostU64(body, reply.session);
    return FrameOf(body);
}

std::uint32_t CheckBodyLength(std::uint32_t length) {
    // The limit is inclusive: 1020 bytes plus the 4-byte length field make exactly 1024, and 1021
    // is refused.
    return length <= kMaxBodyBytes ? Status::kSuccess : Status::kProtocolError;
}

std::uint32_t DecodeHello(std::span<const std::uint8_t> body) {
    // This exact size check is what allows the read below to go without a check of its own: 4
    // bytes remain after the 16 of the interface id.
    if (body.size() != kHelloBytes) {
        return Status::kProtocolError;
    }
    std::size_t offset = kInterfaceId.size();
    std::uint32_t versions = 0;
    ReadHostU32(body, offset, versions);
    const bool sameInterface = std::equal(kInterfaceId.begin(), kInterfaceId.end(), body.begin());
    // Version 1.0 arrives as 0x00000001, major in the low half and minor in the high half. Both
    // must match exactly, so a peer with a newer minor version is refused too.
    const bool sameVersion = (versions & 0xFFFF) == kMajorVersion && (versions >> 16) == kMinorVersion;
    return sameInterface && sameVersion ? Status::kSuccess : Status::kUnknownInterface;
}

std::uint32_t DecodeRequest(std::span<const std::uint8_t> body, Request& out) {
    std::size_t offset = 0;
    std::uint32_t opnum = 0;
    if (!ReadHostU32(body, offset, opnum)) {
        return Status::kProtocolError;
    }
    Request request;
    // Opnum has a fixed underlying type, so casting an unknown number is well defined and the
    // switch's default branch catches it.
    request.opnum = static_cast<Opnum>(opnum);
    switch (request.opnum) {
        case Opnum::OpenDisplaySession:
            break;
        case Opnum::CloseDisplaySession:
            if (!ReadHostU64(body, offset, request.session)) {
                return Status::kProtocolError;
            }
            break;
        case Opnum::OpenDisplaySessionWithMode: {
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            std::uint32_t rate = 0;
            if (!ReadHostU32(body, offset, width) || !ReadHostU32(body, offset, height) ||
                !ReadHostU32(body, offset, rate)) {
                return Status::kProtocolError;
            }
            request.mode = {ToInt32(width), ToInt32(height), ToInt32(rate)};
            break;
        }
        default:
            return Status::kProcnumOutOfRange;
    }
    // Each read moves offset on, so it must now stand at the end. Surplus bytes are an error:
    // opnum 0 with a 5-byte body fails here.
    if (offset != body.size()) {
        return Status::kProtocolError;
    }
    // Decoding into a local and copying last keeps the caller's request untouched on every failure
    // path.
    out = request;
    return Status::kSuccess;
}

std::uint32_t DecodeReply(std::span<const std::uint8_t> body, Reply& out) {
    if (body.size() != kReplyBytes) {
        return Status::kProtocolError;
    }
    std::size_t offset = 0;
    Reply reply;
    ReadHostU32(body, offset, reply.status);
    ReadHostU64(body, offset, reply.session);
    out = reply;
    return Status::kSuccess;
}

std::uint32_t SplitFrame(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t>& body,
                         std::size_t& used) {
    std::size_t offset = 0;
    std::uint32_t length = 0;
    // The order matters: offset is 4 once the length has been read, so the subtraction cannot wrap
    // below zero, and comparing what is left avoids adding an unchecked length to offset.
    if (!ReadHostU32(bytes, offset, length) || CheckBodyLength(length) != Status::kSuccess ||
        bytes.size() - offset < length) {
        return Status::kProtocolError;
    }
    // The body is a view into the input, not a copy, so the input buffer must outlive it. The next
    // frame, if there is one, starts at used.
    body = bytes.subspan(offset, length);
    used = offset + length;
    return Status::kSuccess;
}

}  // namespace DisplayControlRpc
