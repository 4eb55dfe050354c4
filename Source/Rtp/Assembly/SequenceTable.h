#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Rtc/Media/Message.h"

namespace Share {

// The packets of one pending picture keyed by RTP sequence number: open addressing with
// linear probing, at most half full. Clearing keeps the slots, so a reused table
// allocates only when a picture needs more packets than any before it.
class SequenceTable {
public:
    struct Entry {
        rtc::message_ptr packet;
        uint16_t sequence = 0;
        bool used = false;
        bool startsNalUnit = false;
    };

    const Entry* Find(uint16_t sequence) const;
    // The caller checks first that the sequence number is not held yet.
    void Insert(uint16_t sequence, rtc::message_ptr packet, bool startsNalUnit);
    // Drops every packet reference; the capacity stays.
    void Clear();
    std::size_t Size() const { return mSize; }

private:
    std::size_t SlotOf(uint16_t sequence) const;
    void Grow();

    std::vector<Entry> mSlots;
    std::size_t mSize = 0;
    unsigned mBits = 0;  // log2 of the slot count
};

}  // namespace Share
