// The protected RTP datagrams of about the last second, kept for answering NACKs.
#include "RetransmissionBuffer.h"

#include <algorithm>

#include "Rtc/Media/ByteOrder.h"

namespace rtc {

namespace {
// Keeps copies of sent datagrams in send order and finds them again by SSRC and sequence number. A
// deque holds the entries, and a map gives each key a serial number that stays valid while older
// entries leave at the front. store() and take() both expire old entries first, under the one
// mutex.
constexpr std::size_t kRtpHeaderBytes = 12;
}

RetransmissionBuffer::RetransmissionBuffer() : RetransmissionBuffer(Limits{}) {}

RetransmissionBuffer::RetransmissionBuffer(Limits limits) : mLimits(limits) {}

void RetransmissionBuffer::store(std::span<const std::byte> datagram, Clock::time_point now) {
    // A datagram larger than maxBytes is turned away here; otherwise the loop below would empty
    // the buffer for it in vain.
    if (datagram.size() < kRtpHeaderBytes || datagram.size() > mLimits.maxBytes) return;
    const uint64_t key = Key(ReadU32(datagram.data() + 8), ReadU16(datagram.data() + 2));
    auto copy = std::make_shared<const std::vector<std::byte>>(datagram.begin(), datagram.end());
    std::lock_guard lock(mMutex);
    expire(now);
    while (!mEntries.empty() &&
           (mEntries.size() >= mLimits.maxPackets || mBytes + datagram.size() > mLimits.maxBytes)) {
        dropOldest();
    }
    if (mLimits.maxPackets == 0) return;
    mBytes += copy->size();
    // The serial is the entry's future index plus the front serial: with front serial 5 and 3
    // entries it is 8, and take() finds index 8 - 5 = 3.
    mSerials[key] = mFrontSerial + mEntries.size();
    mEntries.push_back(Entry{key, now, std::move(copy), 0});
}

std::vector<RetransmissionBuffer::Datagram> RetransmissionBuffer::take(uint32_t ssrc,
                                                                       std::span<const uint16_t> sequences,
                                                                       Clock::time_point now) {
    std::vector<Datagram> found;
    std::lock_guard lock(mMutex);
    expire(now);
    std::vector<uint64_t> handedOut;
    for (const uint16_t sequence : sequences) {
        if (found.size() >= mLimits.maxPerRequest) break;
        const uint64_t key = Key(ssrc, sequence);
        const auto serial = mSerials.find(key);
        if (serial == mSerials.end()) continue;
        // A number repeated within one request is skipped, so it neither sends twice nor uses up a
        // resend.
        if (std::find(handedOut.begin(), handedOut.end(), key) != handedOut.end()) continue;
        Entry& entry = mEntries[static_cast<std::size_t>(serial->second - mFrontSerial)];
        if (entry.resends >= mLimits.maxResends) continue;
        ++entry.resends;
        handedOut.push_back(key);
        found.push_back(entry.datagram);
    }
    return found;
}

std::size_t RetransmissionBuffer::packets() const {
    std::lock_guard lock(mMutex);
    return mEntries.size();
}

std::size_t RetransmissionBuffer::bytes() const {
    std::lock_guard lock(mMutex);
    return mBytes;
}

void RetransmissionBuffer::dropOldest() {
    const Entry& oldest = mEntries.front();
    const auto serial = mSerials.find(oldest.key);
    // If the same key was stored again, the map already points to the newer entry, and that
    // mapping must survive the older one's removal.
    if (serial != mSerials.end() && serial->second == mFrontSerial) mSerials.erase(serial);
    mBytes -= oldest.datagram->size();
    mEntries.pop_front();
    ++mFrontSerial;
}

void RetransmissionBuffer::expire(Clock::time_point now) {
    while (!mEntries.empty() && now - mEntries.front().sent >= mLimits.maxAge) dropOldest();
}

}  // namespace rtc
