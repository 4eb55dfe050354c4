#pragma once

namespace rtc {

struct NalUnit {
    // How NAL units are delimited in a picture handed to or produced by a chain. Only the
    // four-byte Annex-B start code (00 00 00 01) is used.
    enum class Separator { LongStartSequence };
};

}  // namespace rtc
