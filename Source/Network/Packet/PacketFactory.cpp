// Makes packet objects from received frames through registered creators.
#include "PacketFactory.h"

namespace Network {

// Finds the creator registered for a type, builds the packet and hands it out only if it accepts
// the payload.
std::unique_ptr<Packet> PacketFactory::Create(int type, const std::uint8_t* data, std::size_t size) {
    // Copied under the lock and called after it, so a creator may itself register or unregister
    // creators without deadlock.
    Creator creator;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = creators_.find(type);
        if (found != creators_.end()) {
            creator = found->second;
        }
    }
    std::unique_ptr<Packet> packet = creator ? creator() : std::make_unique<RawPacket>(type);
    if (!packet || !packet->ParseFrom(data, size)) {
        return nullptr;
    }
    // Set after parsing, so ParsePayload still sees the type the creator chose.
    packet->SetType(type);
    return packet;
}

void PacketFactory::RegisterCreator(int type, Creator creator) {
    if (!creator) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    creators_[type] = std::move(creator);
}

void PacketFactory::UnregisterCreator(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    creators_.erase(type);
}

}  // namespace Network
