#pragma once

#include <functional>
#include <vector>

#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AnnexB.h"

// libx265 streams shared by the HEVC tests, encoded once per test program.
namespace VideoBackend::videoNegotiation::testing {

using TestSupport::Bytes;

inline unsigned hevcType(ByteView nal) {
    return (nal[0] >> 1) & 0x3F;
}

// IDR_N_LP with VPS/SPS/PPS at pictures 0 and 3, TRAIL pictures between.
inline const std::vector<Bytes>& hevcIdrStream() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.frames = 6;
        options.forceKeyFrames = {3};
        options.params = "open-gop=0";
        return TestSupport::encodeStream(options);
    }();
    return units;
}

// The default open GOP: the forced I picture 3 becomes a CRA.
inline const std::vector<Bytes>& hevcCraStream() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.frames = 6;
        options.forceKeyFrames = {3};
        return TestSupport::encodeStream(options);
    }();
    return units;
}

// B pictures in an open GOP: CRA pictures every 8, each followed by RASL pictures.
inline const std::vector<Bytes>& hevcLeadingPictureStream() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.frames = 24;
        options.tune = "";
        options.params = "keyint=8:min-keyint=8:bframes=3:open-gop=1:scenecut=0";
        return TestSupport::encodeStream(options);
    }();
    return units;
}

// The NAL units of `unit` that `keep` accepts, each behind 00 00 00 01.
inline Bytes filterNals(const Bytes& unit, const std::function<bool(unsigned type)>& keep) {
    Bytes out;
    for (const ByteView nal : splitAnnexB(unit)) {
        if (keep(hevcType(nal))) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
        }
    }
    return out;
}

inline Bytes nalsOfType(const Bytes& unit, unsigned type) {
    return filterNals(unit, [type](unsigned t) { return t == type; });
}

}  // namespace VideoBackend::videoNegotiation::testing
