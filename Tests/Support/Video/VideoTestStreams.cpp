// Short H.264 and HEVC streams encoded with libavcodec at test time, and its decoders as oracle.
#include "VideoTestStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <memory>
#include <stdexcept>

#include "Platform/Media/Libav/LibavSupport.h"

// libx265 3.5 keeps some frame-filter buffers after x265_encoder_close; they are the
// library's, allocated once per encoder, so LeakSanitizer is told to skip them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace TestSupport {
namespace {

using CodecContext = Platform::Media::LibavCodecContext;
using Frame = Platform::Media::LibavFrame;
using Packet = Platform::Media::LibavPacket;

// Turns a libav error code into its message text and throws it after `what`. Being noreturn, it
// lets callers carry on below the call as if the error had been ruled out.
[[noreturn]] void fail(const std::string& what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw std::runtime_error(what + ": " + text);
}

// Anything but 4:2:2 and 4:4:4 becomes 4:2:0. All three results are planar with one byte a sample,
// which paint() relies on when it writes three planes of bytes.
AVPixelFormat pixelFormat(VideoBackend::ChromaFormat chroma) {
    switch (chroma) {
        case VideoBackend::ChromaFormat::Chroma422:
            return AV_PIX_FMT_YUV422P;
        case VideoBackend::ChromaFormat::Chroma444:
            return AV_PIX_FMT_YUV444P;
        default:
            return AV_PIX_FMT_YUV420P;
    }
}

// The log level is global to libavutil, so this holds for the whole process, not just one codec
// context.
void quietLibraries() {
    av_log_set_level(AV_LOG_ERROR);
}

// Moving content: a diagonal gradient that slides and a bright square that travels, so
// inter pictures carry real motion.
void paint(AVFrame& frame, int index) {
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma sizes round up, so odd pictures keep their last column and row: a 4:2:0 picture
        // 321 wide has chroma rows of 161 samples.
        const int width = plane == 0 ? frame.width : AV_CEIL_RSHIFT(frame.width, layout->log2_chroma_w);
        const int height = plane == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, layout->log2_chroma_h);
        for (int y = 0; y < height; ++y) {
            // Rows are found by linesize, not width, because libavutil may pad each row for
            // alignment.
            std::uint8_t* row = frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane];
            for (int x = 0; x < width; ++x) {
                // Luma stays within 16 to 235 and chroma within 96 to 159. The factor plane + 1
                // gives the two chroma planes different slopes, 2 and 3, so swapped planes show up
                // as a difference.
                int value =
                    plane == 0 ? (x + y + 4 * index) % 220 + 16 : 128 + ((x * (plane + 1) + index) % 64) - 32;
                // The square's centre is (8 * index) % width, so it moves 8 pixels a picture and
                // wraps: at width 320, picture 40 starts again at x 0. At the left edge only its
                // right half is visible.
                if (plane == 0 && std::abs(x - 8 * index % width) < 16 && std::abs(y - height / 2) < 16) {
                    value = 235;
                }
                row[x] = static_cast<std::uint8_t>(value);
            }
        }
    }
}

CodecContext openEncoder(const StreamOptions& options) {
    const bool hevc = options.codec == "h265";
    // Only "h265" selects libx265; every other codec string ends up with libx264.
    const AVCodec* encoder = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (encoder == nullptr) {
        throw std::runtime_error("encoder for " + options.codec + " is not available");
    }
    CodecContext context(avcodec_alloc_context3(encoder));
    context->width = static_cast<int>(options.width);
    context->height = static_cast<int>(options.height);
    context->pix_fmt = pixelFormat(options.chroma);
    // With a time base of 1/30 second, encodeStream can use the picture index itself as the
    // timestamp.
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->bit_rate = options.bitRate;
    // Negative values leave the encoder's default in place, while 0 is passed on as a real
    // setting.
    if (options.gopSize >= 0) {
        context->gop_size = options.gopSize;
    }
    if (options.maxBFrames >= 0) {
        context->max_b_frames = options.maxBFrames;
    }
    // These options belong to the encoder's private data and must be set before avcodec_open2,
    // which reads them.
    av_opt_set(context->priv_data, "preset", options.preset.c_str(), 0);
    if (!options.tune.empty()) {
        av_opt_set(context->priv_data, "tune", options.tune.c_str(), 0);
    }
    if (!options.profile.empty()) {
        av_opt_set(context->priv_data, "profile", options.profile.c_str(), 0);
    }
    if (hevc) {
        av_opt_set_int(context->priv_data, "forced-idr", options.forcedIdr ? 1 : 0, 0);
        // libx265 prints its own messages apart from libav's log, so its level is set here too.
        // The caller's parameters follow after a colon, as in "log-level=error:keyint=10".
        const std::string params = "log-level=error" + (options.params.empty() ? "" : ":" + options.params);
        av_opt_set(context->priv_data, "x265-params", params.c_str(), 0);
    } else if (!options.params.empty()) {
        av_opt_set(context->priv_data, "x264-params", options.params.c_str(), 0);
    }
    if (const int result = avcodec_open2(context.get(), encoder, nullptr); result < 0) {
        fail("open " + options.codec + " encoder", result);
    }
    return context;
}

// Takes every packet the encoder has ready and appends it to `units`. EAGAIN means it wants
// another frame and EOF that it is fully drained; both are normal ends, and any other error
// throws.
void collectPackets(AVCodecContext& context, AVPacket& packet, std::vector<Bytes>& units) {
    for (;;) {
        const int result = avcodec_receive_packet(&context, &packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return;
        }
        if (result < 0) {
            fail("receive packet", result);
        }
        // The bytes are copied because the same packet is reused for the next receive.
        units.emplace_back(packet.data, packet.data + packet.size);
        av_packet_unref(&packet);
    }
}

// The decoding counterpart of collectPackets: appends every picture that is ready, in output
// order, and stops at EAGAIN or EOF.
void collectFrames(AVCodecContext& context, AVFrame& frame, std::vector<DecodedPicture>& pictures) {
    for (;;) {
        const int result = avcodec_receive_frame(&context, &frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return;
        }
        if (result < 0) {
            fail("receive frame", result);
        }
        DecodedPicture picture;
        picture.width = frame.width;
        picture.height = frame.height;
        picture.format = frame.format;
        // Alignment 1 leaves out the row padding, so pictures can be compared byte by byte. A
        // 320x240 4:2:0 picture takes 76800 + 2 * 19200 = 115200 bytes.
        const int size =
            av_image_get_buffer_size(static_cast<AVPixelFormat>(frame.format), frame.width, frame.height, 1);
        picture.planes.resize(static_cast<std::size_t>(size));
        av_image_copy_to_buffer(picture.planes.data(), size, frame.data, frame.linesize,
                                static_cast<AVPixelFormat>(frame.format), frame.width, frame.height, 1);
        pictures.push_back(std::move(picture));
        av_frame_unref(&frame);
    }
}

}  // namespace

std::vector<Bytes> encodeStream(const StreamOptions& options) {
    quietLibraries();
    CodecContext context = openEncoder(options);
    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    // The buffer is sized from format, width and height, so these must be set first.
    if (const int result = av_frame_get_buffer(frame.get(), 0); result < 0) {
        fail("allocate frame", result);
    }
    std::vector<Bytes> units;
    for (int index = 0; index < options.frames; ++index) {
        // The encoder may still hold a reference to the last picture's buffer. This gives the
        // frame a buffer of its own in that case; painting without it could change a picture still
        // waiting to be encoded.
        if (const int result = av_frame_make_writable(frame.get()); result < 0) {
            fail("frame writable", result);
        }
        paint(*frame, index);
        frame->pts = index;
        frame->pict_type = options.forceKeyFrames.count(index) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (const int result = avcodec_send_frame(context.get(), frame.get()); result < 0) {
            fail("send frame", result);
        }
        collectPackets(*context, *packet, units);
    }
    // A null frame starts draining. Packets held back for lookahead or reordering come out only
    // now, and the encoder accepts no more frames.
    if (const int result = avcodec_send_frame(context.get(), nullptr); result < 0) {
        fail("drain encoder", result);
    }
    collectPackets(*context, *packet, units);
    return units;
}

std::vector<Bytes> encodeX264Main(std::uint32_t width, std::uint32_t height, int frames, int maxBFrames,
                                  int gopSize) {
    StreamOptions options;
    options.codec = "h264";
    options.preset = "superfast";
    options.profile = "main";
    options.width = width;
    options.height = height;
    options.frames = frames;
    options.params = "threads=1";
    // `gopSize` counts only together with B pictures; without them it is ignored and the encoder's
    // default stays.
    if (maxBFrames > 0) {
        options.tune.clear();
        options.maxBFrames = maxBFrames;
        options.gopSize = gopSize;
    }
    return encodeStream(options);
}

std::vector<Bytes> encodeDecodeBenchmarkStream(int frames) {
    StreamOptions options;
    options.codec = "h264";
    options.width = 1920;
    options.height = 1080;
    options.frames = frames;
    options.bitRate = 20'000'000;
    options.preset = "superfast";
    options.profile = "main";
    // The regular key frame interval is not reached within the first 1000 pictures.
    options.gopSize = 1000;
    return encodeStream(options);
}

std::vector<DecodedPicture> decodeStream(const std::string& codec, const std::vector<Bytes>& units,
                                         const Bytes& extradata) {
    quietLibraries();
    const AVCodec* decoder = avcodec_find_decoder(codec == "h265" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (decoder == nullptr) {
        throw std::runtime_error("decoder for " + codec + " is not available");
    }
    CodecContext context(avcodec_alloc_context3(decoder));
    // With one thread there is no frame threading, which would delay the output by further units.
    context->thread_count = 1;
    if (!extradata.empty()) {
        // The decoder owns and frees this buffer; it must carry the input padding.
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) {
            throw std::runtime_error("extradata allocation failed");
        }
        std::copy(extradata.begin(), extradata.end(), context->extradata);
        // The size leaves out the zeroed padding, which is there only for reads past the end.
        context->extradata_size = static_cast<int>(extradata.size());
    }
    if (const int result = avcodec_open2(context.get(), decoder, nullptr); result < 0) {
        fail("open decoder", result);
    }
    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    std::vector<DecodedPicture> pictures;
    for (const Bytes& unit : units) {
        // av_new_packet adds the padding the decoder needs behind the data, so each unit is copied
        // instead of pointing the packet at the vector.
        if (const int result = av_new_packet(packet.get(), static_cast<int>(unit.size())); result < 0) {
            fail("allocate packet", result);
        }
        std::copy(unit.begin(), unit.end(), packet->data);
        const int result = avcodec_send_packet(context.get(), packet.get());
        // The decoder keeps its own reference if it needs the data. Releasing ours before the
        // check leaves the packet blank for the next av_new_packet on success and on failure.
        av_packet_unref(packet.get());
        if (result < 0) {
            fail("send packet", result);
        }
        // Emptying the decoder after each unit keeps the next send from returning EAGAIN, which
        // would be thrown as an error above.
        collectFrames(*context, *frame, pictures);
    }
    // A null packet starts draining, which releases the pictures still held back for reordering.
    avcodec_send_packet(context.get(), nullptr);
    collectFrames(*context, *frame, pictures);
    return pictures;
}

Bytes concat(const std::vector<Bytes>& units) {
    Bytes all;
    for (const Bytes& unit : units) {
        all.insert(all.end(), unit.begin(), unit.end());
    }
    return all;
}

}  // namespace TestSupport
