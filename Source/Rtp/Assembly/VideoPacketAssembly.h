#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rtc/Media/MediaHandler.h"
#include "SequenceTable.h"

namespace Share {

// Receiver media handler in front of the depacketizer: holds RTP packets (payload type
// 96) per timestamp and passes on only whole pictures, oldest first, each with its
// packets in sequence order, from the expected first sequence number to the marker
// with no gap and starting at the beginning of a NAL unit. Pictures that cannot
// complete in time or break the memory limits are discarded, each discard logged
// (rate-limited) and followed by a key-frame request. Control messages keep their
// position. The limits are applied whenever traffic arrives, RTCP included.
//
// A missing packet is asked for again by the receiving session (NACK), so an incomplete
// picture waits long enough for a few resends. Once a picture is discarded, the pictures
// after it may refer to it: nothing but a random-access picture is passed on until one
// completes, and every picture skipped meanwhile asks for a key frame again (the session
// sends at most one request per 500 ms). A picture is random-access when one of its packets
// carries a random-access unit: whole, as a fragment's first piece, or among the units of a
// well-formed aggregation packet (STAP-A, AP), as some senders pack a small key frame.
// Called from one thread at a time (the track's chain); no lock of its own.
class VideoPacketAssembly final : public rtc::MediaHandler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LogSink = std::function<void(const std::string&)>;

    static constexpr std::size_t kMaxHeldBytes = 33554432;       // 32 MiB over all pictures
    static constexpr std::size_t kMaxPendingPictures = 32;
    static constexpr std::size_t kMaxPictureBytes = 16777216;    // 16 MiB
    static constexpr std::size_t kMaxPicturePackets = 8192;
    static constexpr std::size_t kMaxSequenceSpan = 8192;
    static constexpr std::size_t kLargePictureBytes = 262144;    // 256 KiB
    // Room for the NACK schedule (a request at once, then every 25 ms, six in all) after
    // a loss shows, which for a picture's last packet is when the next picture arrives.
    static constexpr std::chrono::milliseconds kLifetime{400}, kLargeLifetime{2000};
    static constexpr std::chrono::milliseconds kIdleLimit{150}, kLargeIdleLimit{300};
    static constexpr std::chrono::milliseconds kSlowRandomAccess{50};
    static constexpr std::chrono::seconds kDiscardLogInterval{2};

    // log receives each finished line; empty means the process logger.
    VideoPacketAssembly(bool isH265, std::function<void()> requestKeyFrame, Clock now, LogSink log = {});
    ~VideoPacketAssembly() override;

    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

    uint64_t losses() const { return mLosses; }
    // Whole pictures not passed on while waiting for a random-access picture.
    uint64_t skippedPictures() const { return mSkipped; }
    std::size_t pendingPictures() const { return mPending.size(); }
    std::size_t heldBytes() const { return mTotalBytes; }

private:
    struct PendingPicture {
        uint32_t timestamp = 0;
        uint16_t firstSequence = 0;
        std::optional<uint16_t> markerSequence;
        std::size_t bytes = 0;
        bool randomAccess = false;
        std::chrono::steady_clock::time_point firstArrival, lastArrival;
        SequenceTable packets;
    };

    void Accept(const rtc::message_ptr& packet);
    // Index of the first pending picture whose timestamp is not older than timestamp.
    std::size_t FindPicture(uint32_t timestamp) const;
    bool Holds(std::size_t index, uint32_t timestamp, uint16_t sequence) const;
    bool IsLate(uint32_t timestamp) const;
    void ReleasePictures();
    bool IsComplete(const PendingPicture& picture, uint16_t first, std::size_t count) const;
    void DiscardPicture(const char* reason);
    void RemoveOldest();
    void ExamineNalUnit(const std::byte* payload, std::size_t size, PendingPicture& picture, bool& startsNalUnit) const;

    const bool mIsH265;
    const std::function<void()> mRequestKeyFrame;
    const Clock mNow;
    const LogSink mLog;

    std::size_t mTotalBytes = 0;
    std::vector<PendingPicture*> mPending;  // timestamp order, oldest first
    std::vector<std::unique_ptr<PendingPicture>> mPictures;  // every picture made, pending or free
    std::vector<PendingPicture*> mFree;
    std::optional<uint16_t> mExpectedSequence;
    std::optional<uint32_t> mLastReleasedTimestamp;
    uint64_t mLosses = 0;
    bool mAwaitRandomAccess = false;
    bool mLogResume = false;  // the discard that started the wait was logged
    uint64_t mSkipped = 0;
    uint64_t mSkippedInWait = 0;
    std::chrono::steady_clock::time_point mLastDiscardLog{};
    rtc::message_vector mOutput;  // reused between calls
};

}  // namespace Share
