#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Network {

// A typed packet that turns into one frame (header + payload) and back. The type is the
// signed form of a PacketType code; all codes fit in 31 bits.
class Packet {
public:
    explicit Packet(int type) : type_(type) {}
    virtual ~Packet() = default;

    // Replaces `out` with the payload bytes; the base payload is empty.
    virtual void SerializePayload(std::vector<std::uint8_t>& out) const;
    // The base accepts any payload it is given a pointer for (and the empty one).
    virtual bool ParsePayload(const std::uint8_t* data, std::size_t size);

    int Type() const { return type_; }
    void SetType(int type) { type_ = type; }

    // The whole frame. Empty when the payload is over kMaxPacketPayloadSize: such a frame
    // is refused by every receiver, and a 32-bit length would wrap above 4 GiB.
    std::vector<std::uint8_t> Serialize() const;
    // False for a null pointer with a non-zero size, else ParsePayload's result.
    bool ParseFrom(const std::uint8_t* data, std::size_t size);

protected:
    Packet(const Packet&) = default;
    Packet& operator=(const Packet&) = default;

private:
    int type_;
};

// A packet that keeps its payload as plain bytes: every received frame becomes one.
class RawPacket : public Packet {
public:
    RawPacket() : Packet(0) {}
    explicit RawPacket(int type) : Packet(type) {}
    RawPacket(int type, std::vector<std::uint8_t>&& payload) : Packet(type), payload_(std::move(payload)) {}

    void SerializePayload(std::vector<std::uint8_t>& out) const override;
    bool ParsePayload(const std::uint8_t* data, std::size_t size) override;

    const std::vector<std::uint8_t>& Payload() const { return payload_; }
    std::vector<std::uint8_t>& Payload() { return payload_; }
    void SetPayload(std::vector<std::uint8_t>&& payload) { payload_ = std::move(payload); }

private:
    std::vector<std::uint8_t> payload_;
};

}  // namespace Network
