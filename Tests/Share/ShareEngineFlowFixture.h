#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/Wire/RtpV2Signal.h"
#include "ShareManagerFixture.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "ShareTestPackets.h"

namespace Share::Test {

inline constexpr auto kScrt = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);

// A share manager whose engine acts on what the scripted peer sends: the test moves the
// engine's monitor one pass at a time on the manual clock.
class ShareEngineFlowTest : public ShareManagerTest {
protected:
    using Connection = TestSupport::ScriptedSharePeer::Connection;

    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s", line.c_str());
    }

    ShareScreen::ShareScreenManager::Impl& EngineImpl() {
        return ShareScreen::ShareScreenManagerTesting::ImplOf(Engine());
    }

    // One monitor pass: the monitor must be asleep before the clock moves, or it would sleep
    // from the new time and skip the pass.
    void Pass() {
        ASSERT_TRUE(clock->WaitForSleepers(1));
        clock->Advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(clock->WaitForSleepers(1));
    }
    // Passes until the text is logged, at most `passes`.
    bool PassUntilLogged(const std::string& text, int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            if (log.Count(text) > 0) return true;
            Pass();
            if (HasFatalFailure()) return false;
        }
        return log.Count(text) > 0;
    }

    std::size_t CountCommands(const Connection& connection, ShareScreen::ScreenCommandKind kind) const {
        std::size_t count = 0;
        for (const ScreenPacket& packet : peer.Received(connection)) {
            ShareScreen::ScreenCommand command;
            count += packet.type == kScrc && ShareScreen::ParseScreenCommand(packet.payload, command) &&
                             command.kind == kind
                         ? 1
                         : 0;
        }
        return count;
    }

    // Polls until the condition holds; false after 10 s.
    static bool WaitUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::ScriptedSharePeer::kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits until `count` commands of the kind reached the peer on the connection; false after 10 s.
    bool WaitForCommands(const Connection& connection, ShareScreen::ScreenCommandKind kind, std::size_t count) const {
        return WaitUntil([&] { return CountCommands(connection, kind) >= count; });
    }

    // The peer's side of a TCP media connection that the peer opens: Offer on its Control
    // connection, then Open on a new connection, then the share manager's Ready.
    Connection OpenMediaFromPeer(const Connection& control, std::uint64_t session) {
        if (!peer.SendHandshake(control, MediaHandshakeType::Offer, session)) return nullptr;
        return OpenMedia(session);
    }
    // Open on a new connection; returns once the share manager has answered Ready and told
    // the engine (it does so after sending the Ready).
    Connection OpenMedia(std::uint64_t session) {
        Connection media = Connect();
        if (!media || !peer.SendHandshake(media, MediaHandshakeType::Open, session)) return nullptr;
        const auto ready = peer.WaitForHandshake(media, MediaHandshakeType::Ready);
        if (!ready || ready->sessionId != session) return nullptr;
        return WaitUntil([this] { return EngineImpl().mediaConnectionReady.load(); }) ? media : nullptr;
    }

    // The receiving peer's part of the sender's RTP V2 exchange on the Control connection:
    // Capability, then Answer to the sender's Offer, then Ready once the sender is ready.
    bool ConnectSenderRtp(const Connection& control) {
        ShareScreen::ShareScreenRtpSignal signal;
        signal.type = ShareScreen::RtpV2SignalType::Capability;
        if (!peer.Send(control, kScrt, ShareScreen::SerializeRtpV2Signal(signal))) return false;
        const auto offer = WaitForSignal(control, ShareScreen::RtpV2SignalType::Offer);
        if (!offer) return false;
        signal.type = ShareScreen::RtpV2SignalType::Answer;
        signal.sessionId = offer->sessionId;
        signal.codec = offer->codec;
        signal.sdp = "peer-answer-sdp";
        if (!peer.Send(control, kScrt, ShareScreen::SerializeRtpV2Signal(signal))) return false;
        if (!WaitForSignal(control, ShareScreen::RtpV2SignalType::Ready)) return false;
        signal.type = ShareScreen::RtpV2SignalType::Ready;
        signal.sdp.clear();
        return peer.Send(control, kScrt, ShareScreen::SerializeRtpV2Signal(signal));
    }

    std::optional<ShareScreen::ShareScreenRtpSignal> WaitForSignal(const Connection& connection,
                                                                   ShareScreen::RtpV2SignalType type) {
        ShareScreen::ShareScreenRtpSignal signal;
        const auto packet = peer.WaitFor(connection, [&](const ScreenPacket& candidate) {
            return candidate.type == kScrt && ShareScreen::ParseRtpV2Signal(candidate.payload, signal, nullptr) &&
                   signal.type == type;
        });
        if (!packet) return std::nullopt;
        return signal;
    }

    // The first 'SCRF' that reached the peer on the connection, with its header.
    std::optional<ShareScreen::MediaFrameHeader> WaitForPicture(const Connection& connection) {
        ShareScreen::MediaFrameHeader header;
        const auto packet = peer.WaitFor(connection, [&](const ScreenPacket& candidate) {
            const std::uint8_t* data = nullptr;
            std::size_t size = 0;
            return candidate.type == kScrf && ShareScreen::ParseMediaFrame(candidate.payload, header, data, size);
        });
        if (!packet) return std::nullopt;
        return header;
    }
};

}  // namespace Share::Test
