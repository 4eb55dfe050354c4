// Receiver media handler: passes on only whole pictures, in order, with their limits and discards.
#include "VideoPacketAssembly.h"

#include "Logging/Logger.h"
#include "Rtc/Media/ByteOrder.h"
#include "Rtc/Media/NalUnit.h"
#include "Rtp/FormatLog.h"

namespace Share {

namespace {

constexpr uint8_t kVideoPayloadType = 96;
constexpr std::size_t kRtpHeaderBytes = 12;

// The signed difference survives wraparound: 5 against 0xFFFFFFFB gives 10, so 5 is newer. Equal
// values are not newer.
bool Newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

long long Milliseconds(std::chrono::steady_clock::duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Sequence numbers from first to last inclusive, 1..65536.
std::size_t SequenceCount(uint16_t first, uint16_t last) { return static_cast<uint16_t>(last - first) + 1u; }

// Payload structures of RTP's H.264 (RFC 6184) and H.265 (RFC 7798) packets, by NAL unit type.
constexpr unsigned kH264Aggregate = 24;  // STAP-A
constexpr unsigned kH264Fragment = 28;   // FU-A
constexpr unsigned kH265Aggregate = 48;  // AP
constexpr unsigned kH265Fragment = 49;   // FU

unsigned H264Type(const std::byte* unit) { return rtc::ByteAt(unit, 0) & 0x1F; }
unsigned H265Type(const std::byte* unit) { return (rtc::ByteAt(unit, 0) >> 1) & 0x3F; }

// An H.264 IDR slice; an H.265 IRAP picture (BLA, IDR, CRA).
bool IsRandomAccessType(unsigned type, bool h265) { return h265 ? type >= 16 && type <= 21 : type == 5; }

// Whether a well-formed aggregation packet (its units after the header) carries a
// random-access unit; a malformed one carries none, as the depacketizer drops it whole.
bool AggregatesRandomAccess(const std::byte* units, std::size_t size, bool h265) {
    bool found = false;
    const std::size_t headerBytes = h265 ? 2 : 1;
    const auto look = [&](const std::byte* unit, std::size_t unitSize) {
        if (unitSize < headerBytes) return;
        found = found || IsRandomAccessType(h265 ? H265Type(unit) : H264Type(unit), h265);
    };
    // The walk must finish before found is read, and the left operand of && ensures that. A failed
    // walk gives false even if a random-access unit was seen on the way.
    return rtc::ForEachAggregatedUnit(units, size, look) && found;
}

}  // namespace

// mPictures owns the picture objects. mPending, sorted from oldest to newest timestamp, and mFree
// hold plain pointers to them, which stay valid because each object is allocated on its own.
VideoPacketAssembly::VideoPacketAssembly(bool isH265, std::function<void()> requestKeyFrame, Clock now, LogSink log)
    : mIsH265(isH265),
      mRequestKeyFrame(std::move(requestKeyFrame)),
      mNow(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      mLog(log ? std::move(log) : LogSink([](const std::string& line) { Logging::Log(line); })) {
    mPending.reserve(kMaxPendingPictures + 1);
    mFree.reserve(kMaxPendingPictures + 1);
    mPictures.reserve(kMaxPendingPictures + 1);
}

VideoPacketAssembly::~VideoPacketAssembly() = default;

// Replaces the batch with the control messages and the packets of pictures that became whole.
// Control messages do not wait for pending pictures. Time limits are checked only during these
// calls; the first ReleasePictures applies them even when the batch is empty.
void VideoPacketAssembly::incoming(rtc::message_vector& messages, const rtc::message_callback&) {
    mOutput.clear();
    ReleasePictures();
    for (const auto& message : messages) {
        if (!message) continue;
        if (message->type == rtc::Message::Control)
            mOutput.push_back(message);
        else
            Accept(message);
    }
    messages.swap(mOutput);
    // After the swap mOutput holds the incoming batch; clearing it drops those packet references.
    mOutput.clear();
}

// Checks the RTP header, finds or opens the picture for the timestamp, stores the packet there and
// then tries to release. Malformed, late and repeated packets are dropped without a log line.
void VideoPacketAssembly::Accept(const rtc::message_ptr& packet) {
    const std::byte* data = packet->data();
    const std::size_t size = packet->size();
    if (size < kRtpHeaderBytes) return;
    const uint8_t first = rtc::ByteAt(data, 0);
    if ((first >> 6) != 2 || (first & 0x20)) return;  // version 2, no padding
    // The low four bits count CSRC entries of four bytes each: a first byte of 0x82 gives 12 + 8 =
    // 20 header bytes.
    std::size_t header = kRtpHeaderBytes + 4u * (first & 0x0F);
    if (header >= size || (rtc::ByteAt(data, 1) & 0x7F) != kVideoPayloadType) return;
    if (first & 0x10) {
        if (header + 4 > size) return;
        // The extension has four bytes of its own, the last two giving its length in 32-bit words:
        // a length of 2 skips 4 + 8 = 12 bytes.
        header += 4 + 4u * rtc::ReadU16(data + header + 2);
        if (header >= size) return;
    }
    const uint32_t timestamp = rtc::ReadU32(data + 4);
    const uint16_t sequence = rtc::ReadU16(data + 2);

    // This may remove pictures and move the last released timestamp, so it has to run before the
    // late check and before an index into mPending is taken.
    ReleasePictures();
    if (IsLate(timestamp)) return;
    std::size_t index = FindPicture(timestamp);
    // Repeats are dropped before room is made, so a duplicate never pushes out a pending picture.
    if (Holds(index, timestamp, sequence)) return;

    auto exists = [&] { return index < mPending.size() && mPending[index]->timestamp == timestamp; };
    // Discards from the oldest until the packet fits by bytes and, if it opens a new picture, by
    // picture count. Each discard shifts the list, so the index is looked up again; exists reads
    // it by reference.
    while (!mPending.empty()) {
        if (mTotalBytes + size <= kMaxHeldBytes && (exists() || mPending.size() < kMaxPendingPictures)) break;
        DiscardPicture("buffer-limit");
        index = FindPicture(timestamp);
    }
    // The discards may have removed this packet's own picture, or one newer than it. Opening it
    // again would put it behind a timestamp already passed.
    if (IsLate(timestamp)) return;

    const auto now = mNow();
    if (!exists()) {
        if (mFree.empty()) {
            mPictures.push_back(std::make_unique<PendingPicture>());
            mFree.push_back(mPictures.back().get());
        }
        PendingPicture* picture = mFree.back();
        mFree.pop_back();
        // The object may have served an earlier picture, so each of these fields is set anew;
        // RemoveOldest has already emptied its packet table.
        picture->timestamp = timestamp;
        picture->firstSequence = sequence;
        picture->markerSequence.reset();
        picture->bytes = 0;
        picture->randomAccess = false;
        picture->firstArrival = picture->lastArrival = now;
        mPending.insert(mPending.begin() + static_cast<std::ptrdiff_t>(index), picture);
    }
    if (Holds(index, timestamp, sequence)) return;

    PendingPicture& picture = *mPending[index];
    // Drops the oversized picture and everything older. Pictures leave only from the front, so the
    // older ones have to go first; newer ones stay.
    if (size + picture.bytes > kMaxPictureBytes || picture.packets.Size() >= kMaxPicturePackets) {
        while (!mPending.empty() && !Newer(mPending.front()->timestamp, timestamp)) DiscardPicture("picture-limit");
        return;
    }
    // Handles packets that arrive out of order, across wraparound too: with 2 as the first
    // sequence, 65534 gives a difference of -4 and becomes the new first.
    if (static_cast<int16_t>(static_cast<uint16_t>(sequence - picture.firstSequence)) < 0)
        picture.firstSequence = sequence;

    bool startsNalUnit = false;
    ExamineNalUnit(data + header, size - header, picture, startsNalUnit);
    if (rtc::ByteAt(data, 1) & 0x80) picture.markerSequence = sequence;
    // Both sums grow by the full packet size, header included, so subtracting picture.bytes on
    // removal brings mTotalBytes back exactly.
    picture.bytes += size;
    mTotalBytes += size;
    picture.lastArrival = now;
    picture.packets.Insert(sequence, packet, startsNalUnit);
    // The packet may complete this picture and unblock newer ones behind it. The picture reference
    // must not be used after this call.
    ReleasePictures();
}

// Marks the picture when the payload carries random-access data, and reports whether the packet
// begins a NAL unit, which IsComplete needs for the first packet. A payload too short for its
// header leaves startsNalUnit as it was.
void VideoPacketAssembly::ExamineNalUnit(const std::byte* payload, std::size_t size, PendingPicture& picture,
                                         bool& startsNalUnit) const {
    if (mIsH265) {
        if (size < 2) return;
        unsigned type = H265Type(payload);
        const bool fragment = type == kH265Fragment;
        // From here type is that of the fragmented unit, not of the packet. The fragment test was
        // saved before, so an inner type is never taken for an aggregate.
        if (fragment && size >= 3) type = rtc::ByteAt(payload, 2) & 0x3F;
        if (IsRandomAccessType(type, true) ||
            (!fragment && type == kH265Aggregate && AggregatesRandomAccess(payload + 2, size - 2, true)))
            picture.randomAccess = true;
        startsNalUnit = !fragment || (size >= 3 && (rtc::ByteAt(payload, 2) & 0x80));
    } else {
        if (size < 1) return;
        unsigned type = H264Type(payload);
        const bool fragment = type == kH264Fragment;
        // For example, bytes 0x7C 0x85 are a fragment, as 0x7C & 0x1F = 28. The second byte gives
        // type 5, an IDR slice, and its top bit marks the first fragment.
        if (fragment && size >= 2) type = rtc::ByteAt(payload, 1) & 0x1F;
        if (IsRandomAccessType(type, false) ||
            (!fragment && type == kH264Aggregate && AggregatesRandomAccess(payload + 1, size - 1, false)))
            picture.randomAccess = true;
        startsNalUnit = !fragment || (size >= 2 && (rtc::ByteAt(payload, 1) & 0x80));
    }
}

// Returns the position of the timestamp's picture or, if there is none, the place where inserting
// it keeps the list sorted. That is the list size when it is newer than all of them.
std::size_t VideoPacketAssembly::FindPicture(uint32_t timestamp) const {
    std::size_t index = 0;
    while (index < mPending.size() && Newer(timestamp, mPending[index]->timestamp)) ++index;
    return index;
}

bool VideoPacketAssembly::Holds(std::size_t index, uint32_t timestamp, uint16_t sequence) const {
    return index < mPending.size() && mPending[index]->timestamp == timestamp &&
           mPending[index]->packets.Find(sequence) != nullptr;
}

// The last timestamp itself counts as late, so stragglers of a released or discarded picture
// cannot open it again. Before the first removal nothing is late.
bool VideoPacketAssembly::IsLate(uint32_t timestamp) const {
    return mLastReleasedTimestamp && !Newer(timestamp, *mLastReleasedTimestamp);
}

// A count of 0 means the marker has not arrived. The size test spares the walk while packets are
// surely missing. The first packet must begin a NAL unit, or a picture whose front was lost could
// pass as whole.
bool VideoPacketAssembly::IsComplete(const PendingPicture& picture, uint16_t first, std::size_t count) const {
    if (count < 1 || count > kMaxSequenceSpan || picture.packets.Size() < count) return false;
    const auto* start = picture.packets.Find(first);
    if (!start || !start->startsNalUnit) return false;
    for (std::size_t i = 1; i < count; ++i)
        if (!picture.packets.Find(static_cast<uint16_t>(first + i))) return false;
    return true;
}

// Works only on the oldest picture, so an incomplete one holds back newer complete ones until it
// is finished or runs out of time.
void VideoPacketAssembly::ReleasePictures() {
    while (!mPending.empty()) {
        PendingPicture& picture = *mPending.front();
        // After a release the next picture must begin right after the last marker, which exposes a
        // loss at its front. Without that number the lowest sequence seen has to serve.
        const uint16_t first = mExpectedSequence.value_or(picture.firstSequence);
        const std::size_t count = picture.markerSequence ? SequenceCount(first, *picture.markerSequence) : 0;
        const auto now = mNow();
        if (IsComplete(picture, first, count)) {
            if (picture.randomAccess && now - picture.firstArrival >= kSlowRandomAccess)
                mLog(FormatLogLine("[Pondrell Screen][RTP][Receive][UDP] large random-access picture completed "
                                   "timestamp=%u packets=%zu bytes=%zu ageMs=%lld",
                                   picture.timestamp, count, picture.bytes, Milliseconds(now - picture.firstArrival)));
            // After a discard, complete pictures are still consumed but not passed on until a
            // random-access one arrives, since they may depend on the lost picture.
            const bool pass = !mAwaitRandomAccess || picture.randomAccess;
            if (pass && mAwaitRandomAccess) {
                mAwaitRandomAccess = false;
                if (mLogResume)
                    mLog(FormatLogLine("[Pondrell Screen][RTP][Receive][UDP] random-access picture resumes the "
                                       "stream timestamp=%u skippedPictures=%llu",
                                       picture.timestamp, static_cast<unsigned long long>(mSkippedInWait)));
            }
            if (pass) {
                // Walks by sequence number, so packets go out in order however they arrived.
                for (std::size_t i = 0; i < count; ++i)
                    mOutput.push_back(picture.packets.Find(static_cast<uint16_t>(first + i))->packet);
            } else {
                ++mSkipped;
                ++mSkippedInWait;
            }
            // Wraps to 0 after marker 65535. These values are read from the picture before
            // RemoveOldest hands it back for reuse.
            mExpectedSequence = static_cast<uint16_t>(*picture.markerSequence + 1);
            mTotalBytes -= picture.bytes;
            mLastReleasedTimestamp = picture.timestamp;
            RemoveOldest();
            // The request for the key frame may have been lost, or not sent yet.
            if (!pass && mRequestKeyFrame) mRequestKeyFrame();
            continue;
        }
        // Decided anew on each pass, so a picture moves to the large limits once it shows
        // random-access data or reaches kLargePictureBytes.
        const bool large = picture.randomAccess || picture.bytes >= kLargePictureBytes;
        const auto lifetime = large ? kLargeLifetime : kLifetime;
        const auto idleLimit = large ? kLargeIdleLimit : kIdleLimit;
        const auto age = now - picture.firstArrival;
        // The oldest picture still has time, so the loop stops here and newer pictures wait behind
        // it.
        if (age < lifetime && now - picture.lastArrival < idleLimit) break;
        DiscardPicture(age >= lifetime ? "lifetime-limit" : "no-progress-timeout");
    }
}

// Gives up the oldest picture; mPending must not be empty. Starts or continues the wait for a
// random-access picture and asks for a key frame.
void VideoPacketAssembly::DiscardPicture(const char* reason) {
    PendingPicture& picture = *mPending.front();
    const auto now = mNow();
    const uint16_t expectedFirst = mExpectedSequence.value_or(picture.firstSequence);
    const std::size_t expectedPackets =
        picture.markerSequence ? SequenceCount(expectedFirst, *picture.markerSequence) : 0;
    // The end of the lost picture is not reliably known, so the next one must find its own first
    // packet. The old value was read above for the log line.
    mExpectedSequence.reset();
    ++mLosses;
    // Only the first loss of a wait resets these, so further losses keep the skipped count and the
    // log flag.
    if (!mAwaitRandomAccess) {
        mAwaitRandomAccess = true;
        mLogResume = false;
        mSkippedInWait = 0;
    }
    // The first three losses are logged at once, later ones only after the interval has passed. A
    // logged discard also enables the matching resume line.
    if (mLosses < 4 || now - mLastDiscardLog >= kDiscardLogInterval) {
        mLastDiscardLog = now;
        mLogResume = true;
        mLog(FormatLogLine(
            "[Pondrell Screen][RTP][Receive][UDP] picture discarded reason=incomplete-assembly detail=%s "
            "timestamp=%u expectedFirst=%u observedFirst=%u marker=%s packets=%zu expectedPackets=%zu bytes=%zu "
            "ageMs=%lld idleMs=%lld randomAccessNalSeen=%s losses=%llu",
            reason, picture.timestamp, static_cast<unsigned>(expectedFirst),
            static_cast<unsigned>(picture.firstSequence), picture.markerSequence ? "YES" : "NO",
            picture.packets.Size(), expectedPackets, picture.bytes, Milliseconds(now - picture.firstArrival),
            Milliseconds(now - picture.lastArrival), picture.randomAccess ? "YES" : "NO",
            static_cast<unsigned long long>(mLosses)));
    }
    mTotalBytes -= picture.bytes;
    mLastReleasedTimestamp = picture.timestamp;
    // The picture is gone and the sums are settled before the callback runs.
    RemoveOldest();
    if (mRequestKeyFrame) mRequestKeyFrame();
}

// Clearing the table drops the packet references but keeps its slots for the next picture. The
// callers adjust mTotalBytes themselves.
void VideoPacketAssembly::RemoveOldest() {
    PendingPicture* picture = mPending.front();
    picture->packets.Clear();
    mPending.erase(mPending.begin());
    mFree.push_back(picture);
}

}  // namespace Share
