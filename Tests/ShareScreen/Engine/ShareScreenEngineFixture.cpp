/*
 * Helpers for engine tests: they look through recorded packets, possibly while the engine is still
 * sending, and watch the number of threads in the process. Both waits give up after ten seconds,
 * so a stuck engine fails a test instead of hanging it.
 */
#include "ShareScreenEngineFixture.h"

#include <dirent.h>

#include <chrono>
#include <thread>

#include "Network/Packet/PacketHeader.h"

namespace ShareScreen::EngineTest {

// Returns copies made under the lock, so the caller can read them while more packets arrive.
std::vector<SentPacket> PacketRecorder::Packets(std::uint32_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<SentPacket> matching;
    for (const SentPacket& packet : packets_) {
        if (packet.type == type) matching.push_back(packet);
    }
    return matching;
}

bool PacketRecorder::WaitFor(std::uint32_t type, std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Counts from the beginning on each wake-up, so packets sent before the call count too.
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
        // Packets of another type or with a payload that does not parse are left out without an
        // error.
        if (packet.type == kScreenCommandPacket && ParseScreenCommand(packet.payload, command)) {
            commands.push_back(command);
        }
    }
    return commands;
}

std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            // Skips "." and ".."; the other entries are one per thread.
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

bool WaitForThreadCountAtMost(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace ShareScreen::EngineTest
