// Makes the six built-in probe streams and writes them, as Base64 texts, into the
// source file that the probes load them from:
//   ProbeFixtureGenerator Source/VideoBackend/Probe/ProbeFixtureStreams.cpp
// Each stream is four 3840x2160 8-bit pictures (IDR, then three P pictures that refer
// only to earlier ones), each led by an access unit delimiter, with BT.709 limited-range
// colour in the SPS. SEI units are left out: the stream is parameter sets and slices only.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Json/JsonValue.h"
#include "Platform/Media/Libav/LibavSupport.h"
#include "Support/Base64.h"
#include "VideoBackend/Bitstream/AnnexB.h"
#include "VideoBackend/Bitstream/FormatDescription.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct StreamSpec {
    const char* codec;   // "h264" or "h265"
    const char* chroma;  // "420", "422" or "444"
    AVPixelFormat pixelFormat;
    const char* x264Profile;  // H.264 only
    const char* symbol;       // name of the text in the generated file
};

constexpr StreamSpec kStreams[] = {
    {"h264", "420", AV_PIX_FMT_YUV420P, "main", "kH264Chroma420"},
    {"h264", "422", AV_PIX_FMT_YUV422P, "high422", "kH264Chroma422"},
    {"h264", "444", AV_PIX_FMT_YUV444P, "high444", "kH264Chroma444"},
    {"h265", "420", AV_PIX_FMT_YUV420P, nullptr, "kH265Chroma420"},
    {"h265", "422", AV_PIX_FMT_YUV422P, nullptr, "kH265Chroma422"},
    {"h265", "444", AV_PIX_FMT_YUV444P, nullptr, "kH265Chroma444"},
};

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr int kPictures = 4;

void check(int result, const std::string& what) {
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw std::runtime_error(what + ": " + text);
    }
}

Platform::Media::LibavCodecContext openEncoder(const StreamSpec& spec) {
    const bool hevc = std::string(spec.codec) == "h265";
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (codec == nullptr) {
        throw std::runtime_error(std::string("no encoder for ") + spec.codec);
    }
    Platform::Media::LibavCodecContext context(avcodec_alloc_context3(codec));
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = spec.pixelFormat;
    context->time_base = AVRational{1, 60};
    context->framerate = AVRational{60, 1};
    context->thread_count = 1;
    context->max_b_frames = 0;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    if (hevc) {
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
        av_opt_set(
            context->priv_data, "x265-params",
            "log-level=error:aud=1:open-gop=0:level-idc=5.1:info=0:high-tier=0:frame-threads=1:bframes=0", 0);
    } else {
        // superfast, not ultrafast: ultrafast writes a Baseline SPS whatever the profile.
        av_opt_set(context->priv_data, "preset", "superfast", 0);
        av_opt_set(context->priv_data, "profile", spec.x264Profile, 0);
        context->level = 52;
        av_opt_set(context->priv_data, "x264-params", "aud=1:ref=1:threads=1:bframes=0", 0);
    }
    check(avcodec_open2(context.get(), codec, nullptr), std::string("open ") + spec.codec);
    return context;
}

// A flat dark grey picture: the content is free, and flat content keeps each stream
// at a few kilobytes.
void paint(AVFrame& frame) {
    const int chromaWidth = frame.format == AV_PIX_FMT_YUV444P ? frame.width : frame.width / 2;
    const int chromaHeight = frame.format == AV_PIX_FMT_YUV420P ? frame.height / 2 : frame.height;
    for (int plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? frame.width : chromaWidth;
        const int height = plane == 0 ? frame.height : chromaHeight;
        const std::uint8_t value = plane == 0 ? std::uint8_t{64} : 128;
        for (int y = 0; y < height; ++y) {
            std::fill_n(frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane], width,
                        value);
        }
    }
}

// NAL units kept in a stored stream: delimiter, parameter sets and slices.
bool keepUnit(bool hevc, std::uint8_t header) {
    if (hevc) {
        const int type = (header >> 1) & 0x3F;
        return type <= 31 || (type >= 32 && type <= 35);
    }
    const int type = header & 0x1F;
    return (type >= 1 && type <= 5) || type == 7 || type == 8 || type == 9;
}

void appendFiltered(bool hevc, const AVPacket& packet, Bytes& stream) {
    const auto units =
        VideoBackend::videoNegotiation::splitAnnexB({packet.data, static_cast<std::size_t>(packet.size)});
    for (const auto unit : units) {
        if (keepUnit(hevc, unit[0])) {
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), unit.begin(), unit.end());
        }
    }
}

Bytes encodeStream(const StreamSpec& spec) {
    const bool hevc = std::string(spec.codec) == "h265";
    auto context = openEncoder(spec);
    Platform::Media::LibavFrame frame(av_frame_alloc());
    Platform::Media::LibavPacket packet(av_packet_alloc());
    frame->format = spec.pixelFormat;
    frame->width = kWidth;
    frame->height = kHeight;
    check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
    Bytes stream;
    int packets = 0;
    auto collect = [&] {
        for (;;) {
            const int result = avcodec_receive_packet(context.get(), packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return;
            }
            check(result, "receive packet");
            appendFiltered(hevc, *packet, stream);
            ++packets;
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < kPictures; ++i) {
        check(av_frame_make_writable(frame.get()), "frame writable");
        paint(*frame);
        frame->pts = i;
        frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        check(avcodec_send_frame(context.get(), frame.get()), "send frame");
        collect();
    }
    check(avcodec_send_frame(context.get(), nullptr), "drain");
    collect();
    if (packets != kPictures) {
        throw std::runtime_error(std::string(spec.codec) + " " + spec.chroma + ": expected four packets");
    }
    return stream;
}

Bytes parameterSetsOf(bool hevc, const Bytes& stream) {
    Bytes sets;
    for (const auto unit : VideoBackend::videoNegotiation::splitAnnexB(stream)) {
        const int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        if (hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8)) {
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), unit.begin(), unit.end());
        }
    }
    return sets;
}

void writeSource(std::ostream& out, const std::vector<std::string>& texts) {
    out << "// Generated by Tests/VideoBackend/Probe/ProbeFixtureGenerator.cpp; do not edit.\n"
           "// Six Annex-B streams of four 3840x2160 8-bit pictures (IDR + three P), Base64.\n\n"
           "#include \"VideoBackend/ProbeFixture.h\"\n\n"
           "namespace VideoBackend::windows::video {\n"
           "namespace {\n\n";
    for (std::size_t s = 0; s < texts.size(); ++s) {
        out << "constexpr const char " << kStreams[s].symbol << "[] =";
        for (std::size_t pos = 0; pos < texts[s].size(); pos += 96) {
            out << "\n    \"" << texts[s].substr(pos, 96) << "\"";
        }
        out << ";\n\n";
    }
    out << "}  // namespace\n\n"
           "std::string_view probeFixtureBase64(std::string_view codec, std::string_view chroma) {\n";
    for (const StreamSpec& spec : kStreams) {
        out << "    if (codec == \"" << spec.codec << "\" && chroma == \"" << spec.chroma << "\") {\n"
            << "        return " << spec.symbol << ";\n    }\n";
    }
    out << "    return {};\n}\n\n}  // namespace VideoBackend::windows::video\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <output.cpp>\n";
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    try {
        std::vector<std::string> texts;
        for (const StreamSpec& spec : kStreams) {
            const Bytes stream = encodeStream(spec);
            const JsonValue description = VideoBackend::videoNegotiation::describeFormat(
                parameterSetsOf(std::string(spec.codec) == "h265", stream), true);
            std::cout << spec.codec << " " << spec.chroma << ": " << stream.size() << " bytes "
                      << WriteJson(description) << "\n";
            texts.push_back(TestSupport::ToBase64(stream));
        }
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        writeSource(out, texts);
        if (!out) {
            throw std::runtime_error(std::string("cannot write ") + argv[1]);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
