#pragma once

#include <cstdint>
#include <string_view>

#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpConnection.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Share/ScreenPacket.h"

// How the share manager sorts received packets.
namespace Share {

inline constexpr auto kMediaHandshakePacket =
    static_cast<std::uint32_t>(Network::PacketType::MediaConnectionHandshake);
inline constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
inline constexpr auto kCursorPacket = static_cast<std::uint32_t>(Network::PacketType::MouseCursor);
// Start Client and Request Start Server flag: the command opens a session.
inline constexpr std::uint32_t kSessionRequiredFlag = 0x8;

// The role of a connection that carries a session's media.
inline constexpr std::string_view kMediaRole = "Media";

enum class PacketClass { Control, Media, Other };

// 'SCRC', 'SCRT', 'SCVN' are control; 'SCRF', 'SCRU' media.
PacketClass ClassifyPacket(std::uint32_t type);

// The connection was taken as a session's Media connection (a role it keeps until it closes).
bool IsMediaRole(const Network::TcpConnection& connection);

// False for anything but a well-formed 'SCRC'.
bool ParseCommand(const ScreenPacket& packet, ShareScreen::ScreenCommand& command);

// Encode-direction capabilities for Extend or Mirror, or Start Client or Request Start
// Server with the session flag.
bool OpensSession(const ScreenPacket& packet);

// Request Start Server with the session flag: a peer asking this PC to send its screen.
bool IsRequiredMirrorRequest(const ScreenPacket& packet);

// What a peer sends first on a connection it opens for a session: a session opener above,
// or a media handshake's Offer or Open. Its connection is held while the packet is handled;
// it outlives the unclaimed deadline only once a session adopted it.
bool ClaimsConnection(const ScreenPacket& packet);

}  // namespace Share
