#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Owning handles for libavcodec objects, and the library's log level.
namespace Platform::Media {

struct LibavContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct LibavFrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct LibavPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct LibavBufferDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

using LibavCodecContext = std::unique_ptr<AVCodecContext, LibavContextDeleter>;
using LibavFrame = std::unique_ptr<AVFrame, LibavFrameDeleter>;
using LibavPacket = std::unique_ptr<AVPacket, LibavPacketDeleter>;

// Keeps the codec libraries to errors only on stderr (set once per process).
void EnsureLibavQuiet();

}  // namespace Platform::Media
