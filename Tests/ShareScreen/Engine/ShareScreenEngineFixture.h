#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "Support/Engine/FakeEngineComponents.h"
#include "Support/Engine/ManualEngineClock.h"
#include "Support/LogCapture.h"
#include "Support/Rtp/FakeRtpV2Session.h"

namespace ShareScreen::EngineTest {

struct SentPacket {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
};

// Records what an engine sends on one of its senders.
class PacketRecorder {
public:
    ShareScreenManager::PacketSender Sender(bool result = true) {
        return [this, result](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
            {
                std::lock_guard lock(mutex_);
                packets_.push_back({type, payload});
            }
            changed_.notify_all();
            return result;
        };
    }
    std::vector<SentPacket> Packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<SentPacket> Packets(std::uint32_t type) const;
    // Waits until `count` packets of the type were sent; false after 10 s.
    bool WaitFor(std::uint32_t type, std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SentPacket> packets_;
};

// One engine on fake components, the manual clock and fake RTP sessions.
struct EngineUnderTest {
    explicit EngineUnderTest(bool advertiseRtpV2 = true)
        : components(std::make_shared<TestSupport::FakeEngineComponents>()),
          clock(std::make_shared<TestSupport::ManualEngineClock>()),
          engine(std::make_unique<ShareScreenManager>(Options(advertiseRtpV2, {}))) {}
    // With RTP V2 sessions from elsewhere, such as one side of a linked pair.
    explicit EngineUnderTest(RtpV2SessionFactory rtpSessions)
        : components(std::make_shared<TestSupport::FakeEngineComponents>()),
          clock(std::make_shared<TestSupport::ManualEngineClock>()),
          engine(std::make_unique<ShareScreenManager>(Options(true, std::move(rtpSessions)))) {}

    ShareScreenManagerOptions Options(bool advertiseRtpV2, RtpV2SessionFactory rtpSessions) {
        ShareScreenManagerOptions options;
        options.components = components;
        options.clock = clock;
        options.rtpSessions = rtpSessions ? std::move(rtpSessions) : sessions.Factory();
        options.advertiseRtpV2 = advertiseRtpV2;
        return options;
    }

    ShareScreenManager::Impl& Impl() { return ShareScreenManagerTesting::ImplOf(*engine); }

    std::shared_ptr<TestSupport::FakeEngineComponents> components;
    std::shared_ptr<TestSupport::ManualEngineClock> clock;
    RtpTest::FakeRtpV2SessionFactory sessions;
    std::unique_ptr<ShareScreenManager> engine;
};

std::vector<ScreenCommand> CommandsIn(const std::vector<SentPacket>& packets);

// The threads of this process.
std::size_t ThreadCount();
// Waits, within 10 s, until the process has no more threads than `count`: threads of
// engines already destroyed may still be on their way out.
bool WaitForThreadCountAtMost(std::size_t count);

}  // namespace ShareScreen::EngineTest
