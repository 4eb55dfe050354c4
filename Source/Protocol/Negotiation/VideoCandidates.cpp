// The sender's ordered video offers and the check that both sides can carry one.
#include "VideoCandidates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>

namespace ShareScreen {

namespace {

constexpr std::uint32_t kMinimumBitrate = 20000000;
constexpr std::uint32_t kDefaultBitrateCap = 400000000;
// The minimum bit rate belongs to 1280 x 720; larger pictures scale it by their area.
constexpr double kReferencePixels = 1280.0 * 720.0;
// Keeps both sides even, as 4:2:0 chroma halves each of them.
constexpr std::uint32_t kMinimumAlignment = 2;

const char* const kChromaOrder[] = {"444", "422", "420"};
constexpr std::uint32_t kFpsOrder[] = {60, 30};
constexpr ShareScreenCodec kCodecOrder[] = {ShareScreenCodec::H265, ShareScreenCodec::H264};

bool IsHardware(const VideoFormatCapability& format) { return format.backend == "hardware"; }

// A cap of 0 means the default. A cap below the minimum is raised to it, so 8000000 becomes
// 20000000 and the maximum never falls under bitrateMinimum.
std::uint32_t BitrateMaximum(std::uint32_t bitrateCap) {
    return std::max(kMinimumBitrate, bitrateCap == 0 ? kDefaultBitrateCap : bitrateCap);
}

// Clamped in double before the conversion: 16384 x 16384 asks for about 5.8e12 bit/s.
std::uint32_t BitrateInitial(std::uint32_t width, std::uint32_t height, std::uint32_t maximum) {
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    // 1920 x 1080 has 2.25 times the reference area and starts at 45000000; 640 x 360 stays at
    // 20000000.
    double bitrate = std::max(static_cast<double>(kMinimumBitrate), kMinimumBitrate * (pixels / kReferencePixels));
    bitrate = std::min(std::trunc(bitrate), static_cast<double>(maximum));
    return static_cast<std::uint32_t>(bitrate);
}

// Holds references, so both capability sets must outlive it; it serves a single
// BuildCandidateConfigurations call.
struct Request {
    const VideoCapabilities& encode;
    const VideoCapabilities& decode;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bitrateCap;
};

// Describes the stream one encode and decode format pair could carry. Codec, chroma, profile and
// bit depth come from `e` alone, which is enough because FormatsMatch has already found them equal
// in `d`; limits take the stricter side. The result is only a proposal, which
// IsConfigurationAcceptable still has to pass.
VideoStreamConfiguration MakeCandidate(const Request& request, const VideoFormatCapability& e,
                                       const VideoFormatCapability& d, std::uint32_t fps) {
    // One alignment serves both sides of the picture: with 2, 8 and 16 it is 16, which satisfies
    // the smaller ones too. FormatAdmitsConfiguration later tests each format's own alignments.
    const std::uint32_t alignment =
        std::max({kMinimumAlignment, e.widthAlignment, e.heightAlignment, d.widthAlignment, d.heightAlignment});
    const auto [width, height] = ScaleToFit(request.width, request.height, std::min(e.maxWidth, d.maxWidth),
                                            std::min(e.maxHeight, d.maxHeight), alignment);
    const VideoCapabilities& encode = request.encode;
    const bool extend = encode.operation == VideoNegotiationOperation::Extend;

    VideoStreamConfiguration c;
    c.negotiationId = MakeNegotiationId();
    c.requestId = encode.requestId;
    c.operation = encode.operation;
    c.codec = e.codec;
    c.chroma = e.chroma;
    c.profile = e.profile;
    c.bitDepth = e.bitDepth;
    // TCP is named here without asking whether both ends support it; IsConfigurationAcceptable
    // drops the candidate if they do not.
    c.transport = encode.webrtcRtpV2 && request.decode.webrtcRtpV2 ? "webrtc-rtp-v2" : "tcp-media-v1";
    c.width = width;
    c.height = height;
    // Only an extended display has a logical size; where the encoder states none, the scaled pixel
    // size stands in.
    c.logicalWidth = extend ? (encode.logicalWidth != 0 ? encode.logicalWidth : width) : 0;
    c.logicalHeight = extend ? (encode.logicalHeight != 0 ? encode.logicalHeight : height) : 0;
    c.hiDPI = extend && encode.backingScale > 1.0f;
    // With a limit of 30 on either side, the 60 and the 30 round both give 30; GenerateCandidates
    // drops the second as a duplicate.
    c.fps = std::min({fps, e.maxFps, d.maxFps});
    c.bitrateMaximum = BitrateMaximum(request.bitrateCap);
    // Uses the scaled size, not the requested one, and needs bitrateMaximum to be set already.
    c.bitrateInitial = BitrateInitial(width, height, c.bitrateMaximum);
    c.bitrateMinimum = kMinimumBitrate;
    return c;
}

bool SameGeneratedKey(const VideoStreamConfiguration& a, const VideoStreamConfiguration& b) {
    return SameStreamMode(a, b) && a.transport == b.transport;
}

// Every (encode, decode) pair in preference order; duplicates of an earlier pair's stream
// (kept or not) and inadmissible candidates are left out.
std::vector<VideoStreamConfiguration> GenerateCandidates(const Request& request) {
    std::vector<VideoStreamConfiguration> made;
    std::vector<VideoStreamConfiguration> kept;
    // The nesting is the ranking: chroma outweighs frame rate, which outweighs codec, and the
    // peers' own format order decides last. So 4:4:4 at 30 fps comes before 4:2:0 at 60.
    for (const char* chroma : kChromaOrder) {
        for (const std::uint32_t fps : kFpsOrder) {
            for (const ShareScreenCodec codec : kCodecOrder) {
                for (const VideoFormatCapability& e : request.encode.formats) {
                    if (e.chroma != chroma || e.codec != codec) continue;
                    for (const VideoFormatCapability& d : request.decode.formats) {
                        if (!FormatsMatch(e, d)) continue;
                        VideoStreamConfiguration candidate = MakeCandidate(request, e, d, fps);
                        // Must run before the push into `made`, or the candidate would find itself
                        // there.
                        const bool seen = std::any_of(made.begin(), made.end(), [&](const auto& earlier) {
                            return SameGeneratedKey(earlier, candidate);
                        });
                        made.push_back(candidate);
                        if (!seen && IsConfigurationAcceptable(candidate, request.encode, request.decode)) {
                            kept.push_back(std::move(candidate));
                        }
                    }
                }
            }
        }
    }
    return kept;
}

}  // namespace

// Builds the offer list in two passes over the ranked candidates. The first takes the best of each
// chroma, so that a short list still holds fallbacks; the second fills the remaining places in
// rank order. If 4:4:4 and 4:2:0 both work with both codecs at 60 and 30 fps, a maxCount of 4
// gives 4:4:4 H.265 at 60, 4:2:0 H.265 at 60, 4:4:4 H.264 at 60 and 4:4:4 H.265 at 30.
std::vector<VideoStreamConfiguration> BuildCandidateConfigurations(const VideoCapabilities& encode,
                                                                   const VideoCapabilities& decode,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t bitrateCap, std::uint32_t maxCount) {
    if (maxCount == 0) return {};
    const std::vector<VideoStreamConfiguration> generated =
        GenerateCandidates(Request{encode, decode, width, height, bitrateCap});

    std::vector<VideoStreamConfiguration> result;
    for (const char* chroma : kChromaOrder) {
        if (result.size() >= maxCount) break;
        const auto first = std::find_if(generated.begin(), generated.end(),
                                        [&](const auto& candidate) { return candidate.chroma == chroma; });
        if (first != generated.end()) result.push_back(*first);
    }
    for (const VideoStreamConfiguration& candidate : generated) {
        if (result.size() >= maxCount) break;
        // Also skips the entries that the first pass already took.
        const bool sameMode = std::any_of(result.begin(), result.end(),
                                          [&](const auto& listed) { return SameStreamMode(listed, candidate); });
        if (!sameMode) result.push_back(candidate);
    }
    // Numbered after the list is final, so epochs run from 1 without gaps in offer order.
    for (std::size_t i = 0; i < result.size(); ++i) result[i].streamEpoch = static_cast<std::uint32_t>(i + 1);
    return result;
}

// Both ends must agree on direction, operation and transport, and each needs at least one format
// that admits the configuration. GenerateCandidates uses it as its filter, so a request id of 0
// yields no offers at all.
bool IsConfigurationAcceptable(const VideoStreamConfiguration& config, const VideoCapabilities& encode,
                               const VideoCapabilities& decode) {
    if (config.requestId == 0) return false;
    if (encode.direction != VideoCapabilityDirection::Encode || decode.direction != VideoCapabilityDirection::Decode) {
        return false;
    }
    if (encode.operation != decode.operation || encode.operation != config.operation) return false;
    if (config.width == 0 || config.height == 0) return false;
    if (config.transport == "webrtc-rtp-v2" && !(encode.webrtcRtpV2 && decode.webrtcRtpV2)) return false;
    if (config.transport == "tcp-media-v1" && !(encode.tcpMediaV1 && decode.tcpMediaV1)) return false;
    const auto admits = [&](const VideoFormatCapability& format) { return FormatAdmitsConfiguration(format, config); };
    return std::any_of(encode.formats.begin(), encode.formats.end(), admits) &&
           std::any_of(decode.formats.begin(), decode.formats.end(), admits);
}

bool FormatAdmitsConfiguration(const VideoFormatCapability& format, const VideoStreamConfiguration& config) {
    if (format.codec != config.codec || format.profile != config.profile || format.chroma != config.chroma ||
        format.bitDepth != config.bitDepth || !IsHardware(format)) {
        return false;
    }
    if (config.width > format.maxWidth || config.height > format.maxHeight || config.fps > format.maxFps) return false;
    // The first factor is widened so the whole product is computed in 64 bits: 16384 x 16384 x 60
    // is about 1.6e10, too large for 32.
    const std::uint64_t pixelsPerSecond = std::uint64_t{config.width} * config.height * config.fps;
    // A limit of 0 means that none was stated.
    if (format.maxPixelsPerSecond != 0 && format.maxPixelsPerSecond < pixelsPerSecond) return false;
    // An alignment of 0 counts as 1, which also keeps the remainder below from dividing by zero.
    const std::uint32_t widthAlignment = std::max<std::uint32_t>(1, format.widthAlignment);
    const std::uint32_t heightAlignment = std::max<std::uint32_t>(1, format.heightAlignment);
    return config.width % widthAlignment == 0 && config.height % heightAlignment == 0;
}

bool FormatsMatch(const VideoFormatCapability& encode, const VideoFormatCapability& decode) {
    return encode.codec == decode.codec && encode.profile == decode.profile && encode.chroma == decode.chroma &&
           encode.bitDepth == decode.bitDepth && IsHardware(encode) && IsHardware(decode);
}

// Shrinks both sides by one factor, never above 1.0, and then rounds each down. 3840 x 2160 within
// 1920 x 1200 scales by 0.5 to 1920 x 1080, which an alignment of 16 turns into 1920 x 1072, so
// the aspect ratio can shift slightly.
std::pair<std::uint32_t, std::uint32_t> ScaleToFit(std::uint32_t width, std::uint32_t height, std::uint32_t maxWidth,
                                                   std::uint32_t maxHeight, std::uint32_t alignment) {
    const double scale = std::min({1.0, static_cast<double>(maxWidth) / std::max<std::uint32_t>(1, width),
                                   static_cast<double>(maxHeight) / std::max<std::uint32_t>(1, height)});
    const std::uint32_t a = std::max(kMinimumAlignment, alignment);
    return {AlignDown(width * scale, a), AlignDown(height * scale, a)};
}

std::uint32_t AlignDown(double value, std::uint32_t alignment) {
    const std::uint32_t a = std::max<std::uint32_t>(1, alignment);
    // From ScaleToFit the value always fits; the guards keep other callers' conversions defined.
    double truncated = std::trunc(value);
    // Written as a negation because NaN fails every comparison; `truncated < 0.0` would let it
    // through.
    if (!(truncated >= 0.0)) truncated = 0.0;  // also NaN
    if (truncated > 4294967295.0) truncated = 4294967295.0;
    const auto whole = static_cast<std::uint32_t>(truncated);
    // Never returns 0: 1080 with alignment 16 gives 1072, but 5 gives 16. The result can therefore
    // exceed a maximum smaller than the alignment, and FormatAdmitsConfiguration then refuses it.
    return std::max(a, whole - whole % a);
}

std::string MakeNegotiationId() {
    // Shared by all threads, so two ids made in the same clock tick still differ. Candidates that
    // are later dropped use up numbers too.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t sequence = ++counter;
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return "windows-" + std::to_string(nanoseconds) + "-" + std::to_string(sequence);
}

// Bit rates, ids, transport and bit depth do not count, so configurations that differ only there
// are one mode to the offer list.
bool SameStreamMode(const VideoStreamConfiguration& a, const VideoStreamConfiguration& b) {
    return a.codec == b.codec && a.profile == b.profile && a.chroma == b.chroma && a.width == b.width &&
           a.height == b.height && a.fps == b.fps;
}

// Works on its own copy, so the caller's capabilities keep their formats. The list may end up
// empty, and then no candidate can be built from it.
VideoCapabilities RestrictCapabilitiesTo420(VideoCapabilities caps, bool only420) {
    if (only420) {
        std::erase_if(caps.formats, [](const VideoFormatCapability& format) { return format.chroma != "420"; });
    }
    return caps;
}

}  // namespace ShareScreen
