// The packets of one pending picture, keyed by RTP sequence number.
#include "SequenceTable.h"

namespace Share {

namespace {
// Must be a power of two: probing wraps with a mask of size - 1, and SlotOf takes the top mBits
// bits.
constexpr std::size_t kInitialSlots = 64;
}

std::size_t SequenceTable::SlotOf(uint16_t sequence) const {
    // Fibonacci hashing (the top bits of the product) spreads runs and strides alike.
    return (static_cast<uint32_t>(sequence) * 2654435769u) >> (32 - mBits);
}

// A free slot proves absence, because entries are never removed singly. At most half the slots are
// used, so the probe always reaches one.
const SequenceTable::Entry* SequenceTable::Find(uint16_t sequence) const {
    if (mSlots.empty()) return nullptr;
    for (std::size_t slot = SlotOf(sequence);; slot = (slot + 1) & (mSlots.size() - 1)) {
        const Entry& entry = mSlots[slot];
        if (!entry.used) return nullptr;
        if (entry.sequence == sequence) return &entry;
    }
}

void SequenceTable::Insert(uint16_t sequence, rtc::message_ptr packet, bool startsNalUnit) {
    // With 64 slots the 32nd packet still fits, while the 33rd gives 33 * 2 = 66 and doubles the
    // table first.
    if ((mSize + 1) * 2 > mSlots.size()) Grow();
    std::size_t slot = SlotOf(sequence);
    while (mSlots[slot].used) slot = (slot + 1) & (mSlots.size() - 1);
    mSlots[slot] = Entry{std::move(packet), sequence, true, startsNalUnit};
    ++mSize;
}

void SequenceTable::Clear() {
    if (mSize == 0) return;
    for (auto& entry : mSlots) entry = Entry{};
    mSize = 0;
}

void SequenceTable::Grow() {
    std::vector<Entry> old(mSlots.empty() ? kInitialSlots : mSlots.size() * 2);
    old.swap(mSlots);
    // SlotOf depends on mBits, so it must match the new size before the entries are inserted
    // again. Insert also recounts mSize from 0.
    mBits = 0;
    while ((std::size_t{1} << mBits) < mSlots.size()) ++mBits;
    mSize = 0;
    for (auto& entry : old)
        if (entry.used) Insert(entry.sequence, std::move(entry.packet), entry.startsNalUnit);
}

}  // namespace Share
