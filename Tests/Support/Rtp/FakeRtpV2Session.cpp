// An RTP V2 session in memory that plays a script.
#include "Support/Rtp/FakeRtpV2Session.h"

#include <chrono>
#include <utility>

namespace RtpTest {

namespace {
// Plays a scripted session for tests: calls from the transport are recorded under one mutex and
// answered from a fixed script, while the test reads the records and fires the stored callbacks
// itself. A script can park CreateOffer or WaitConnected in Hold; the test sees the entry with
// WaitHeld and ends it with Release or Close. The factory makes sessions by its current script,
// keeps them for lookup by index and counts requests apart from sessions made. The limit below
// bounds the test's waits, not the parked calls.
constexpr std::chrono::seconds kWaitLimit{10};
}

FakeRtpV2Session::FakeRtpV2Session(ShareScreen::RtpV2SessionSettings settings, FakeSessionScript script)
    : settings_(std::move(settings)), script_(std::move(script)) {}

void FakeRtpV2Session::SetFrameCallback(FrameCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = std::move(callback);
}

void FakeRtpV2Session::SetWireMessageCallback(WireMessageCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    wire_ = std::move(callback);
}

void FakeRtpV2Session::SetKeyFrameRequestCallback(KeyFrameRequestCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    keyFrame_ = std::move(callback);
}

void FakeRtpV2Session::SetClosedCallback(ClosedCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    closedCallback_ = std::move(callback);
}

// Blocks the calling worker until the test releases it or the session is closed; true
// when released.
bool FakeRtpV2Session::Hold(std::unique_lock<std::mutex>& lock) {
    // held_ and released_ are never reset, so after the first Release a later held call passes
    // straight through, as does one entered after an early Release.
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_ || closed_; });
    // Close wins over Release: when both happened before the worker wakes, the call still fails.
    return !closed_;
}

std::string FakeRtpV2Session::CreateOffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the hold, so a test sees the call while it is still parked.
    ++createOffer_;
    if (script_.holdCreateOffer && !Hold(lock)) return {};
    return script_.offer;
}

std::string FakeRtpV2Session::CreateAnswer(const std::string& offer) {
    std::lock_guard<std::mutex> lock(mutex_);
    appliedOffer_ = offer;
    return script_.answer;
}

bool FakeRtpV2Session::ApplyAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    appliedAnswer_ = answer;
    return script_.applyAnswer;
}

bool FakeRtpV2Session::WaitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (script_.holdWaitConnected && !Hold(lock)) return false;
    // closed_ is tested again because without a hold nothing above has looked at it: a session
    // closed earlier fails even when the script says connected.
    return script_.waitConnected && !closed_;
}

void FakeRtpV2Session::MarkPeerReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++markPeerReady_;
}

bool FakeRtpV2Session::SendVideo(const std::vector<std::uint8_t>& framedPicture) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is checked, not even closed_; a subclass that refuses pictures has to do so before
    // calling this to keep them out of the record.
    sentVideo_.push_back(framedPicture);
    return true;
}

bool FakeRtpV2Session::SendWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload,
                                       bool droppable) {
    std::lock_guard<std::mutex> lock(mutex_);
    sentWire_.push_back({type, payload, droppable});
    return true;
}

void FakeRtpV2Session::RequestKeyFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requestKeyFrame_;
}

void FakeRtpV2Session::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated calls count too, so a test can tell a double close. Closing fires no callback; that
    // is left to FireClosed.
    ++close_;
    closed_ = true;
    changed_.notify_all();
}

void FakeRtpV2Session::FireFrame(const std::vector<std::uint8_t>& picture, bool randomAccess) {
    FrameCallback callback;
    {
        // The callback is copied under the lock and run outside it: the mutex is not recursive, so
        // a callback that calls back into the session, say to Close it, would otherwise deadlock.
        // The other Fire methods do the same.
        std::lock_guard<std::mutex> lock(mutex_);
        callback = frame_;
    }
    if (callback) callback(picture, randomAccess);
}

void FakeRtpV2Session::FireWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    WireMessageCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = wire_;
    }
    if (callback) callback(type, payload);
}

void FakeRtpV2Session::FireKeyFrameRequest() {
    KeyFrameRequestCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = keyFrame_;
    }
    if (callback) callback();
}

void FakeRtpV2Session::FireClosed(bool closedByPeer) {
    ClosedCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = closedCallback_;
    }
    if (callback) callback(closedByPeer);
}

bool FakeRtpV2Session::WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [this] { return held_; });
}

void FakeRtpV2Session::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

int FakeRtpV2Session::MarkPeerReadyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return markPeerReady_;
}

int FakeRtpV2Session::RequestKeyFrameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestKeyFrame_;
}

int FakeRtpV2Session::CloseCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_;
}

int FakeRtpV2Session::CreateOfferCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return createOffer_;
}

std::string FakeRtpV2Session::AppliedOffer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appliedOffer_;
}

std::string FakeRtpV2Session::AppliedAnswer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appliedAnswer_;
}

std::vector<std::vector<std::uint8_t>> FakeRtpV2Session::SentVideo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentVideo_;
}

std::vector<SentWireMessage> FakeRtpV2Session::SentWireMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentWire_;
}

FakeRtpV2SessionFactory::FakeRtpV2SessionFactory(Maker maker) : maker_(std::move(maker)) {}

ShareScreen::RtpV2SessionFactory FakeRtpV2SessionFactory::Factory() {
    // The returned function keeps a plain pointer to this factory, so the factory must outlive
    // whoever holds it.
    return [this](const ShareScreen::RtpV2SessionSettings& settings) -> std::shared_ptr<ShareScreen::RtpV2Session> {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the script can refuse: with made = false one call gives Requests() 1 and
        // Count() 0, and WaitCount(1) succeeds.
        ++requests_;
        lastSettings_ = settings;
        // Waiters cannot go on until the lock is released, so once WaitCount returns true the
        // session asked for is already stored, if one was made.
        changed_.notify_all();
        if (!script_.made) return nullptr;
        // The maker runs under mutex_, so it must not call the factory's own methods. A session
        // made here copies the script, and a later SetScript does not change it.
        auto session = maker_ ? maker_(settings, script_) : std::make_shared<FakeRtpV2Session>(settings, script_);
        if (!session) return nullptr;
        sessions_.push_back(session);
        return session;
    };
}

void FakeRtpV2SessionFactory::SetScript(const FakeSessionScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

std::size_t FakeRtpV2SessionFactory::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

std::shared_ptr<FakeRtpV2Session> FakeRtpV2SessionFactory::Session(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < sessions_.size() ? sessions_[index] : nullptr;
}

bool FakeRtpV2SessionFactory::WaitCount(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return requests_ >= count; });
}

std::size_t FakeRtpV2SessionFactory::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

ShareScreen::RtpV2SessionSettings FakeRtpV2SessionFactory::LastSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSettings_;
}

}  // namespace RtpTest
