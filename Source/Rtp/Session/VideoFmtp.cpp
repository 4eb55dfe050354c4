// The format parameters of the offered video payload type.
#include "VideoFmtp.h"

namespace Share {

namespace {
// A profile other than the three named ones, "main" included, gets the last value, so an unknown
// name is not reported.
const char* H264ProfileLevelId(const std::string& profile) {
    if (profile == "high444") return "f40034";
    if (profile == "high422") return "7a0034";
    if (profile == "high") return "640034";
    return "4d0034";
}

const char* H265ProfileId(const std::string& profile) {
    if (profile == "main") return "1";
    if (profile == "main10") return "2";
    return "4";
}
}  // namespace

std::string BuildVideoFmtp(ShareScreen::ShareScreenCodec codec, const std::string& profile, const std::string& chroma,
                           uint32_t bitDepth) {
    const bool isDefault = profile == "main" && chroma == "420" && bitDepth == 8;
    std::string fmtp;
    if (codec == ShareScreen::ShareScreenCodec::H264) {
        fmtp = std::string("profile-level-id=") + H264ProfileLevelId(profile) +
               ";packetization-mode=1;level-asymmetry-allowed=1";
    } else {
        // With H.264 the default combination still returns its base parameters; only H.265 leaves
        // the text empty.
        if (isDefault) return {};
        fmtp = std::string("profile-id=") + H265ProfileId(profile);
    }
    // The base text is not empty here, so each key can start with a semicolon. H.265 with main10,
    // 420 and 10 bits gives
    // "profile-id=2;x-pondrell-profile=main10;x-pondrell-chroma=420;x-pondrell-bit-depth=10".
    if (!isDefault)
        fmtp += ";x-pondrell-profile=" + profile + ";x-pondrell-chroma=" + chroma +
                ";x-pondrell-bit-depth=" + std::to_string(bitDepth);
    return fmtp;
}

}  // namespace Share
