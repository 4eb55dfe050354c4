#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Common/DisplayMode.h"

// DisplayControlRpc: the one channel between PondrellScreen and PondrellDisplayHelper, a
// Unix stream socket carrying length-prefixed frames. Every integer is little-endian:
//
//   frame   u32 length of the bytes that follow | body; at most kMaxFrameBytes in all
//   hello   16-byte interface id (as its text reads) | u16 major | u16 minor
//           the client's first frame, answered by a reply with token 0
//   request u32 opnum | opnum 0: nothing (1920x1080@60)
//                     | opnum 1: u64 session token
//                     | opnum 2: i32 width | i32 height | i32 refreshRate
//   reply   u32 status | u64 session token (0 unless an open succeeded)
namespace DisplayControlRpc {

inline constexpr char kEndpointName[] = "PondrellScreen.DisplayControl.v1";
// Root-owned 0755: nobody else can create the endpoint there and pose as the helper.
inline constexpr char kEndpointFolder[] = "/run/PondrellScreen";

inline constexpr std::array<std::uint8_t, 16> kInterfaceId = {
    0xc0, 0x5e, 0xff, 0x9b, 0x29, 0xe5, 0x4a, 0x76, 0x9b, 0xfe, 0x80, 0x98, 0x90, 0x76, 0x80, 0x7e};
inline constexpr std::uint16_t kMajorVersion = 1;
inline constexpr std::uint16_t kMinorVersion = 0;

// Both sides refuse a frame larger than this (length field included) before reading its
// body, so a peer cannot make the other side buffer more.
inline constexpr std::size_t kMaxFrameBytes = 1024;
inline constexpr std::size_t kLengthFieldBytes = 4;
inline constexpr std::size_t kMaxBodyBytes = kMaxFrameBytes - kLengthFieldBytes;

// A session's context handle: 64 random bits made by the server, 0 meaning none. The
// server only ever looks it up in its own table.
using DisplaySessionHandle = std::uint64_t;

enum class Opnum : std::uint32_t {
    OpenDisplaySession = 0,
    CloseDisplaySession = 1,
    OpenDisplaySessionWithMode = 2,
};

struct Hello {
    std::array<std::uint8_t, 16> interfaceId = kInterfaceId;
    std::uint16_t major = kMajorVersion;
    std::uint16_t minor = kMinorVersion;
};

struct Request {
    Opnum opnum = Opnum::OpenDisplaySessionWithMode;
    DisplayControl::DisplayMode mode;   // opnum 2; opnum 0 means the default mode
    DisplaySessionHandle session = 0;   // opnum 1
};

struct Reply {
    std::uint32_t status = 0;
    DisplaySessionHandle session = 0;
};

// A relative endpoint name lies in kEndpointFolder; an absolute path is used as it is.
std::string EndpointPath(const std::string& endpoint);

// Whole frames, length field included.
std::vector<std::uint8_t> EncodeHello(const Hello& hello);
std::vector<std::uint8_t> EncodeRequest(const Request& request);
std::vector<std::uint8_t> EncodeReply(const Reply& reply);

// 0 when a body of `length` bytes fits the frame cap, else 1728. Readers check it before
// reading the body.
std::uint32_t CheckBodyLength(std::uint32_t length);

// Body decoders (no length field). Each returns 0, or the status that refuses the body:
// 1728 for a wrong size, 1717 for another interface or version, 1745 for an unknown opnum.
// `out` changes only on success.
std::uint32_t DecodeHello(std::span<const std::uint8_t> body);
std::uint32_t DecodeRequest(std::span<const std::uint8_t> body, Request& out);
std::uint32_t DecodeReply(std::span<const std::uint8_t> body, Reply& out);

// Splits the first frame off `bytes`: 0 with its body and the bytes it used, 1728 for a
// length beyond the cap or a frame cut short.
std::uint32_t SplitFrame(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t>& body,
                         std::size_t& used);

}  // namespace DisplayControlRpc
