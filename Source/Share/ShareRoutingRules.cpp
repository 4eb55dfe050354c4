/*
 * Sorts received packets by type number and, where that is not enough, by parsed payload, keeping
 * no state between calls. ClassifyPacket reads the number alone, so a packet can be Control by
 * class and still open no session. ClaimsConnection falls back on OpensSession, which relies on
 * ParseCommand for screen commands, and a payload that does not parse gives false in all three.
 */
#include "Share/ShareRoutingRules.h"

#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "Protocol/Wire/MediaHandshake.h"

namespace Share {

namespace {
using ShareScreen::ScreenCommandKind;
}  // namespace

PacketClass ClassifyPacket(std::uint32_t type) {
    switch (static_cast<Network::PacketType>(type)) {
    case Network::PacketType::ScreenCommand:
    case Network::PacketType::RtpV2Signaling:
    case Network::PacketType::VideoNegotiation:
        return PacketClass::Control;
    case Network::PacketType::ImageFrame:
    case Network::PacketType::MouseCursor:
        return PacketClass::Media;
    // Media handshakes land here too, although ClaimsConnection recognises them, so Other does not
    // mean unknown.
    default:
        return PacketClass::Other;
    }
}

bool IsMediaRole(const Network::TcpConnection& connection) { return connection.Role() == kMediaRole; }

bool ParseCommand(const ScreenPacket& packet, ShareScreen::ScreenCommand& command) {
    // The type is tested first, so another packet's payload is never parsed as a command.
    return packet.type == kScreenCommandPacket && ShareScreen::ParseScreenCommand(packet.payload, command);
}

bool OpensSession(const ScreenPacket& packet) {
    if (packet.type == static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation)) {
        ShareScreen::VideoNegotiationMessage message;
        if (!ShareScreen::ParseVideoNegotiationMessage(packet.payload, message, nullptr)) return false;
        return message.type == ShareScreen::VideoNegotiationMessageType::VideoCapabilities &&
               message.capabilities.direction == ShareScreen::VideoCapabilityDirection::Encode;
    }
    ShareScreen::ScreenCommand command;
    if (!ParseCommand(packet, command)) return false;
    // Other flag bits do not matter: 0x9 & 0x8 is 0x8 and passes, while 0x7 & 0x8 is 0 and fails.
    return (command.kind == ScreenCommandKind::StartClient || command.kind == ScreenCommandKind::RequestStartServer) &&
           (command.flags & kSessionRequiredFlag) != 0;
}

// Narrower than OpensSession, which accepts Start Client as well.
bool IsRequiredMirrorRequest(const ScreenPacket& packet) {
    ShareScreen::ScreenCommand command;
    return ParseCommand(packet, command) && command.kind == ScreenCommandKind::RequestStartServer &&
           (command.flags & kSessionRequiredFlag) != 0;
}

bool ClaimsConnection(const ScreenPacket& packet) {
    if (packet.type == kMediaHandshakePacket) {
        MediaHandshake handshake;
        return ParseMediaHandshake(packet.payload, handshake) &&
               (handshake.type == MediaHandshakeType::Offer || handshake.type == MediaHandshakeType::Open);
    }
    return OpensSession(packet);
}

}  // namespace Share
