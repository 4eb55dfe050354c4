/*
 * Lets engine tests examine recorded packets: PacketRecorder filters or awaits them by type under
 * its mutex, and CommandsIn decodes the screen commands among them.
 */
#include "ShareScreenEngineFixture.h"

#include <chrono>

#include "Network/PacketHeader.h"

namespace ShareScreen::EngineTest {

std::vector<SentPacket> PacketRecorder::Packets(std::uint32_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<SentPacket> matching;
    for (const SentPacket& packet : packets_) {
        if (packet.type == type) matching.push_back(packet);
    }
    return matching;
}

// Counts packets recorded before the call too, and returns false if fewer than `count` have
// arrived after ten seconds.
bool PacketRecorder::WaitFor(std::uint32_t type, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        std::size_t seen = 0;
        for (const SentPacket& packet : packets_) seen += packet.type == type ? 1 : 0;
        return seen >= count;
    });
}

std::vector<ScreenCommand> CommandsIn(const std::vector<SentPacket>& packets) {
    constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
    std::vector<ScreenCommand> commands;
    for (const SentPacket& packet : packets) {
        ScreenCommand command;
        // The type is tested first, so other payloads never reach the parser; commands that fail
        // to parse are left out.
        if (packet.type == kScreenCommandPacket && ParseScreenCommand(packet.payload, command)) {
            commands.push_back(command);
        }
    }
    return commands;
}

}  // namespace ShareScreen::EngineTest
