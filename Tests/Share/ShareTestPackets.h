/*
 * Builds packet types and serialized payloads for share tests. Both functions fill in a message
 * and return the bytes of the ShareScreen serializer, without a packet header, so the sender pairs
 * them with one of the type constants.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"

namespace Share::Test {

// Cast to the plain integer so that a test can pair a type with arbitrary bytes, as with kScrf and
// {1, 2, 3}.
inline constexpr auto kScrc = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
inline constexpr auto kScvn = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
inline constexpr auto kScrf = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);
inline constexpr auto kScru = static_cast<std::uint32_t>(Network::PacketType::MouseCursor);

inline std::vector<std::uint8_t> Command(ShareScreen::ScreenCommandKind kind, std::uint32_t flags,
                                         std::uint32_t requestId = 1) {
    return ShareScreen::SerializeScreenCommand(ShareScreen::MakeScreenCommand(kind, 1280, 720, 0, flags, requestId));
}

// A capabilities message that parses.
inline std::vector<std::uint8_t> Capabilities(ShareScreen::VideoCapabilityDirection direction) {
    ShareScreen::VideoNegotiationMessage message;
    message.type = ShareScreen::VideoNegotiationMessageType::VideoCapabilities;
    message.requestId = 5;
    // Fixed like the request id, so messages from repeated calls differ only in direction.
    message.negotiationId = "share-test";
    message.capabilities.operation = ShareScreen::VideoNegotiationOperation::Mirror;
    message.capabilities.direction = direction;
    message.capabilities.pixelWidth = 1280;
    message.capabilities.pixelHeight = 720;
    message.capabilities.logicalWidth = 1280;
    message.capabilities.logicalHeight = 720;
    // The single format's limit of 1920x1080 leaves room for the 1280x720 picture above.
    ShareScreen::VideoFormatCapability format;
    format.capabilityId = "h264-main";
    format.maxWidth = 1920;
    format.maxHeight = 1080;
    format.maxFps = 60;
    message.capabilities.formats.push_back(format);
    return ShareScreen::SerializeVideoNegotiationMessage(message);
}

}  // namespace Share::Test
