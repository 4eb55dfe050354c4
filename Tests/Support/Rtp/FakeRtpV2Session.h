#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtp/Transport/RtpV2Session.h"

namespace RtpTest {

// How the sessions made next behave.
struct FakeSessionScript {
    bool made = true;  // false: the factory returns nothing
    bool initialized = true;
    std::string offer = "fake-offer-sdp";
    std::string answer = "fake-answer-sdp";
    bool applyAnswer = true;
    bool waitConnected = true;
    bool holdCreateOffer = false;     // CreateOffer blocks until Release or Close
    bool holdWaitConnected = false;   // WaitConnected blocks until Release or Close
};

struct SentWireMessage {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
    bool droppable = false;
};

// A session that records what the transport asks of it and lets the test fire its
// callbacks as the session's network threads would.
class FakeRtpV2Session : public ShareScreen::RtpV2Session {
public:
    FakeRtpV2Session(ShareScreen::RtpV2SessionSettings settings, FakeSessionScript script);

    bool IsInitialized() const override { return script_.initialized; }
    void SetFrameCallback(FrameCallback callback) override;
    void SetWireMessageCallback(WireMessageCallback callback) override;
    void SetKeyFrameRequestCallback(KeyFrameRequestCallback callback) override;
    void SetClosedCallback(ClosedCallback callback) override;
    std::string CreateOffer() override;
    std::string CreateAnswer(const std::string& offer) override;
    bool ApplyAnswer(const std::string& answer) override;
    bool WaitConnected() override;
    void MarkPeerReady() override;
    bool SendVideo(const std::vector<std::uint8_t>& framedPicture) override;
    bool SendWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload, bool droppable) override;
    void RequestKeyFrame() override;
    void Close() override;

    const ShareScreen::RtpV2SessionSettings& Settings() const { return settings_; }

    void FireFrame(const std::vector<std::uint8_t>& picture, bool randomAccess);
    void FireWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload);
    void FireKeyFrameRequest();
    // The session's loss, or with `closedByPeer` the peer's close of it.
    void FireClosed(bool closedByPeer = false);

    // Waits until a held call has been entered; false after 10 s.
    bool WaitHeld();
    void Release();

    int MarkPeerReadyCount() const;
    int RequestKeyFrameCount() const;
    int CloseCount() const;
    int CreateOfferCount() const;
    std::string AppliedOffer() const;
    std::string AppliedAnswer() const;
    std::vector<std::vector<std::uint8_t>> SentVideo() const;
    std::vector<SentWireMessage> SentWireMessages() const;

private:
    bool Hold(std::unique_lock<std::mutex>& lock);

    const ShareScreen::RtpV2SessionSettings settings_;
    const FakeSessionScript script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool closed_ = false;
    int markPeerReady_ = 0;
    int requestKeyFrame_ = 0;
    int close_ = 0;
    int createOffer_ = 0;
    std::string appliedOffer_;
    std::string appliedAnswer_;
    std::vector<std::vector<std::uint8_t>> sentVideo_;
    std::vector<SentWireMessage> sentWire_;
    FrameCallback frame_;
    WireMessageCallback wire_;
    KeyFrameRequestCallback keyFrame_;
    ClosedCallback closedCallback_;
};

// Makes fake sessions by the current script and keeps them for the test.
class FakeRtpV2SessionFactory {
public:
    // Makes one session; called with the factory's lock held.
    using Maker = std::function<std::shared_ptr<FakeRtpV2Session>(const ShareScreen::RtpV2SessionSettings& settings,
                                                                  const FakeSessionScript& script)>;

    FakeRtpV2SessionFactory() = default;
    // Sessions of a class grown from FakeRtpV2Session.
    explicit FakeRtpV2SessionFactory(Maker maker);

    ShareScreen::RtpV2SessionFactory Factory();
    void SetScript(const FakeSessionScript& script);
    std::size_t Count() const;
    std::shared_ptr<FakeRtpV2Session> Session(std::size_t index) const;
    // Waits until `count` sessions were asked for; false after 10 s.
    bool WaitCount(std::size_t count) const;
    std::size_t Requests() const;
    ShareScreen::RtpV2SessionSettings LastSettings() const;

private:
    const Maker maker_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FakeSessionScript script_;
    std::size_t requests_ = 0;
    ShareScreen::RtpV2SessionSettings lastSettings_;
    std::vector<std::shared_ptr<FakeRtpV2Session>> sessions_;
};

}  // namespace RtpTest
