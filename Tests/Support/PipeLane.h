#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport {

struct PipePacket {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
    std::thread::id deliveredOn;
};

// One direction of one connection: a queue and a delivery thread that hands each packet to
// the far side, as a connection's receive thread would. Never delivers on the sending
// thread, which may hold the sender's locks.
class PipeLane {
public:
    using Target = std::function<bool(std::uint32_t, const std::vector<std::uint8_t>&)>;

    explicit PipeLane(Target target);
    ~PipeLane();
    PipeLane(const PipeLane&) = delete;
    PipeLane& operator=(const PipeLane&) = delete;

    // The sender's side: false when the lane refuses or is cut.
    bool Send(std::uint32_t type, const std::vector<std::uint8_t>& payload);

    // Held packets wait until the lane is resumed.
    void Pause(bool paused);
    // Sends succeed but the packets vanish.
    void Drop(bool drop);
    // Sends fail.
    void Refuse(bool refuse);
    // Sends fail from now on and queued packets are lost, as a closed connection.
    void Cut();

    std::vector<PipePacket> Delivered() const;
    std::size_t CountDelivered(std::uint32_t type) const;
    // Waits until `count` packets of the type were delivered (handled); false after the time-out.
    bool WaitDelivered(std::uint32_t type, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until no packet is queued (held ones of a paused lane aside) and none is being
    // handled; false after the time-out.
    bool WaitIdle(std::chrono::milliseconds timeout) const;
    // Packets the lane has taken to deliver so far.
    std::size_t CountAccepted() const;
    // Ends the delivery thread; later sends fail.
    void Close();

private:
    void Run();

    Target target_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<PipePacket> queue_;
    std::vector<PipePacket> delivered_;
    std::size_t accepted_ = 0;
    bool delivering_ = false;
    bool paused_ = false;
    bool drop_ = false;
    bool refuse_ = false;
    bool cut_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace TestSupport
