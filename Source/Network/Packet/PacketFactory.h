#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Packet.h"

namespace Network {

// Makes packet objects from received frames. One shared factory serves every receive
// thread at once; the mutex is held only to look a creator up, never while it runs.
class PacketFactory {
public:
    using Creator = std::function<std::unique_ptr<Packet>()>;

    PacketFactory() = default;
    PacketFactory(const PacketFactory&) = delete;
    PacketFactory& operator=(const PacketFactory&) = delete;
    virtual ~PacketFactory() = default;

    // A packet of `type` holding the payload, or null when the creator gave none or the
    // payload was refused. Without a creator the packet is a RawPacket. The result's type
    // is always `type`, whatever the creator chose.
    virtual std::unique_ptr<Packet> Create(int type, const std::uint8_t* data, std::size_t size);

    // An empty creator is ignored; otherwise it replaces any earlier one for `type`.
    void RegisterCreator(int type, Creator creator);
    void UnregisterCreator(int type);

private:
    std::mutex mutex_;
    std::unordered_map<int, Creator> creators_;
};

}  // namespace Network
