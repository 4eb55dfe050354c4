// The encode side of the test dispatcher: libx265 through libavcodec behind the oneVPL
// encode calls, one encoder per session. It reads the cropped picture from the caller's
// system-memory surface through the surface's own plane pointers and pitch (NV12, YUY2
// as Y0 U Y1 V, AYUV as V U Y A), encodes it with zero latency and closed GOPs, and
// answers an IDR request (FrameType with the IDR bit) with an IDR. Scripted statuses and
// output faults come from the control.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "FakeVplControl.h"
#include "Platform/Media/Libav/LibavSupport.h"

namespace {

using Platform::Media::LibavCodecContext;
using Platform::Media::LibavFrame;
using Platform::Media::LibavPacket;

FakeVplControl& control() { return *FakeVplGetControl(); }

int syncToken;

struct EncodedPicture {
    std::vector<unsigned char> bytes;
    bool key = false;
    mfxU64 timeStamp = 0;
    mfxU16 requestedType = 0;  // the control's FrameType of the call that took it in
};

struct EncodeSession {
    mfxVideoParam params{};
    LibavCodecContext context;
    LibavFrame frame;
    LibavPacket packet;
    std::int64_t nextPts = 0;
    std::deque<std::pair<std::int64_t, mfxU64>> timeStamps;  // pts -> caller's TimeStamp
    // A picture that did not fit the caller's buffer; handed out on the next call, as the
    // library keeps its output until a large enough buffer comes.
    bool hasPending = false;
    EncodedPicture pending;
};

std::map<mfxSession, std::unique_ptr<EncodeSession>> sessions;

EncodeSession* find(mfxSession session) {
    const auto found = sessions.find(session);
    return found == sessions.end() ? nullptr : found->second.get();
}

AVPixelFormat pixelFormat(mfxU32 fourCc) {
    switch (fourCc) {
        case MFX_FOURCC_NV12:
            return AV_PIX_FMT_YUV420P;
        case MFX_FOURCC_YUY2:
            return AV_PIX_FMT_YUV422P;
        case MFX_FOURCC_AYUV:
            return AV_PIX_FMT_YUV444P;
        default:
            return AV_PIX_FMT_NONE;
    }
}

bool open(EncodeSession& session) {
    const mfxInfoMFX& mfx = session.params.mfx;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    const AVPixelFormat format = pixelFormat(mfx.FrameInfo.FourCC);
    if (codec == nullptr || format == AV_PIX_FMT_NONE) return false;
    av_log_set_level(AV_LOG_ERROR);
    LibavCodecContext context(avcodec_alloc_context3(codec));
    context->width = mfx.FrameInfo.CropW;
    context->height = mfx.FrameInfo.CropH;
    context->pix_fmt = format;
    const int rateN = mfx.FrameInfo.FrameRateExtN != 0 ? static_cast<int>(mfx.FrameInfo.FrameRateExtN) : 30;
    const int rateD = mfx.FrameInfo.FrameRateExtD != 0 ? static_cast<int>(mfx.FrameInfo.FrameRateExtD) : 1;
    context->framerate = AVRational{rateN, rateD};
    context->time_base = AVRational{rateD, rateN};
    const std::int64_t multiplier = mfx.BRCParamMultiplier != 0 ? mfx.BRCParamMultiplier : 1;
    context->bit_rate = static_cast<std::int64_t>(mfx.TargetKbps) * multiplier * 1000;
    if (mfx.GopPicSize != 0) context->gop_size = mfx.GopPicSize;
    context->max_b_frames = 0;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    // A forced I picture becomes an IDR, and every key picture starts a closed GOP.
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    std::string params = "log-level=error:open-gop=0";
    const FakeVplControl& script = control();
    const std::size_t extraLength = strnlen(script.encoderParams, sizeof script.encoderParams);
    if (extraLength != 0) params += ":" + std::string(script.encoderParams, extraLength);
    av_opt_set(context->priv_data, "x265-params", params.c_str(), 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;

    LibavFrame frame(av_frame_alloc());
    frame->format = format;
    frame->width = context->width;
    frame->height = context->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    session.context = std::move(context);
    session.frame = std::move(frame);
    session.packet.reset(av_packet_alloc());
    return true;
}

// Copies the cropped picture out of the surface into the planar frame.
bool read(const mfxFrameSurface1& surface, AVFrame& frame) {
    const mfxFrameInfo& info = surface.Info;
    const mfxFrameData& data = surface.Data;
    const std::size_t pitch = data.Pitch;
    const int width = frame.width;
    const int height = frame.height;
    if (av_frame_make_writable(&frame) < 0) return false;
    auto at = [&](const mfxU8* plane, int row, std::size_t column) {
        return plane + pitch * static_cast<std::size_t>(info.CropY + row) + column;
    };
    for (int row = 0; row < height; ++row) {
        unsigned char* y = frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0];
        if (info.FourCC == MFX_FOURCC_NV12) {
            std::memcpy(y, at(data.Y, row, info.CropX), static_cast<std::size_t>(width));
            if (row % 2 != 0) continue;
            unsigned char* u = frame.data[1] + static_cast<std::ptrdiff_t>(row / 2) * frame.linesize[1];
            unsigned char* v = frame.data[2] + static_cast<std::ptrdiff_t>(row / 2) * frame.linesize[2];
            const mfxU8* pairs = data.UV + pitch * static_cast<std::size_t>((info.CropY + row) / 2) + info.CropX / 2 * 2;
            for (int x = 0; x < width / 2; ++x) {
                u[x] = pairs[2 * x];
                v[x] = pairs[2 * x + 1];
            }
            continue;
        }
        unsigned char* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        unsigned char* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        if (info.FourCC == MFX_FOURCC_YUY2) {
            const std::size_t first = std::size_t{info.CropX} * 2;
            for (int x = 0; x < width; ++x) y[x] = *at(data.Y, row, first + 2 * static_cast<std::size_t>(x));
            for (int x = 0; x < width / 2; ++x) {
                u[x] = *at(data.U, row, first + 4 * static_cast<std::size_t>(x));
                v[x] = *at(data.V, row, first + 4 * static_cast<std::size_t>(x));
            }
        } else {
            const std::size_t first = std::size_t{info.CropX} * 4;
            for (int x = 0; x < width; ++x) {
                const std::size_t column = first + 4 * static_cast<std::size_t>(x);
                y[x] = *at(data.Y, row, column);
                u[x] = *at(data.U, row, column);
                v[x] = *at(data.V, row, column);
            }
        }
    }
    return true;
}

// The surface must be laid out as the session was initialised: same FourCC and crop,
// the crop inside the allocated size, and the planes this FourCC reads present.
bool matches(const mfxFrameSurface1& surface, const mfxFrameInfo& initialised) {
    const mfxFrameInfo& info = surface.Info;
    const mfxFrameData& data = surface.Data;
    if (info.FourCC != initialised.FourCC || info.CropW != initialised.CropW || info.CropH != initialised.CropH) {
        return false;
    }
    if (info.CropX + info.CropW > info.Width || info.CropY + info.CropH > info.Height) return false;
    if (data.Y == nullptr || data.Pitch == 0) return false;
    if (info.FourCC == MFX_FOURCC_NV12) return data.UV != nullptr && data.Pitch >= info.Width;
    if (data.U == nullptr || data.V == nullptr) return false;
    return data.Pitch >= info.Width * (info.FourCC == MFX_FOURCC_YUY2 ? 2 : 4);
}

mfxStatus encode(EncodeSession& session, const mfxFrameSurface1& surface, bool forceKey) {
    if (!read(surface, *session.frame)) return MFX_ERR_MEMORY_ALLOC;
    session.frame->pts = session.nextPts++;
    session.frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    session.timeStamps.emplace_back(session.frame->pts, surface.Data.TimeStamp);
    if (avcodec_send_frame(session.context.get(), session.frame.get()) < 0) return MFX_ERR_UNDEFINED_BEHAVIOR;
    AVPacket& packet = *session.packet;
    // Zero latency: the picture comes out of the call that took it in.
    if (avcodec_receive_packet(session.context.get(), &packet) < 0) return MFX_ERR_UNDEFINED_BEHAVIOR;
    while (!session.timeStamps.empty() && session.timeStamps.front().first < packet.pts) session.timeStamps.pop_front();
    if (session.timeStamps.empty() || session.timeStamps.front().first != packet.pts) {
        av_packet_unref(&packet);
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    session.pending.bytes.assign(packet.data, packet.data + packet.size);
    session.pending.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    session.pending.timeStamp = session.timeStamps.front().second;
    session.timeStamps.pop_front();
    session.hasPending = true;
    av_packet_unref(&packet);
    return MFX_ERR_NONE;
}

}  // namespace

extern "C" {

mfxStatus MFXVideoENCODE_Query(mfxSession, mfxVideoParam* in, mfxVideoParam* out) {
    if (in == nullptr || out == nullptr) return MFX_ERR_NULL_PTR;
    if (in->mfx.CodecId != MFX_CODEC_HEVC) return MFX_ERR_UNSUPPORTED;
    if (control().queryProfile != 0) out->mfx.CodecProfile = control().queryProfile;
    // The library may touch the shared extension buffers, as the real one does.
    for (mfxU16 i = 0; i < out->NumExtParam; ++i) {
        if (out->ExtParam[i]->BufferId == MFX_EXTBUFF_CODING_OPTION3) {
            reinterpret_cast<mfxExtCodingOption3*>(out->ExtParam[i])->GPB = MFX_CODINGOPTION_OFF;
        }
    }
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* params) {
    if (params == nullptr) return MFX_ERR_NULL_PTR;
    sessions.erase(session);
    FakeVplControl& script = control();
    ++script.encodeInits;
    script.initParams = *params;
    for (mfxU16 i = 0; i < params->NumExtParam && i < 3; ++i) {
        script.extensionSizes[i] = static_cast<mfxU16>(params->ExtParam[i]->BufferSz);
    }
    script.outputs = 0;
    auto state = std::make_unique<EncodeSession>();
    state->params = *params;
    // Only the caller's Init call may read its extension buffers.
    state->params.ExtParam = nullptr;
    state->params.NumExtParam = 0;
    // Opened here rather than with the first picture, so the caller's per-picture deadline
    // covers encoding only.
    if (!open(*state)) return MFX_ERR_INVALID_VIDEO_PARAM;
    sessions[session] = std::move(state);
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* params) {
    const EncodeSession* state = find(session);
    if (state == nullptr) return MFX_ERR_NOT_INITIALIZED;
    // The caller's extension buffers stay its own; the rest is what Init received.
    mfxExtBuffer** extensions = params->ExtParam;
    const mfxU16 extensionCount = params->NumExtParam;
    *params = state->params;
    params->ExtParam = extensions;
    params->NumExtParam = extensionCount;
    params->mfx.BufferSizeInKB = control().bufferSizeInKB != 0 ? control().bufferSizeInKB : 512;
    if (control().actualGopRefDist != 0) params->mfx.GopRefDist = control().actualGopRefDist;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* params) {
    ++control().encodeResets;
    if (control().resetStatus < MFX_ERR_NONE) return control().resetStatus;
    control().resetTargetKbps = params->mfx.TargetKbps;
    if (EncodeSession* state = find(session)) state->params.mfx.TargetKbps = params->mfx.TargetKbps;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
    ++control().encodeCloses;
    sessions.erase(session);
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                                          mfxBitstream* bitstream, mfxSyncPoint* syncPoint) {
    FakeVplControl& script = control();
    const int call = script.encodeCalls++;
    if (bitstream == nullptr || syncPoint == nullptr) return MFX_ERR_NULL_PTR;
    script.lastMaxLength = bitstream->MaxLength;
    if (surface != nullptr) script.surfacePitch = surface->Data.Pitch;
    if (call < script.encodeStatusCount || (script.repeatLastEncodeStatus && script.encodeStatusCount > 0)) {
        const int index = call < script.encodeStatusCount ? call : script.encodeStatusCount - 1;
        const mfxStatus status = script.encodeStatuses[index];
        if (status != MFX_ERR_NONE) return status;
    }
    EncodeSession* state = find(session);
    if (state == nullptr) return MFX_ERR_NOT_INITIALIZED;
    // This fake never buffers, so there is nothing to drain.
    if (surface == nullptr) return MFX_ERR_MORE_DATA;

    const mfxU16 frameType = ctrl != nullptr ? ctrl->FrameType : 0;
    if (!state->hasPending) {
        if (!matches(*surface, state->params.mfx.FrameInfo)) return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
        const bool forceKey = (script.keyOnSecondPicture && script.outputs == 1) ||
                              (!script.ignoreIdrRequest && (frameType & MFX_FRAMETYPE_IDR) != 0);
        if (const mfxStatus status = encode(*state, *surface, forceKey); status != MFX_ERR_NONE) return status;
        state->pending.requestedType = frameType;
    }
    const EncodedPicture& picture = state->pending;
    const auto size = static_cast<mfxU32>(picture.bytes.size());
    if (bitstream->Data == nullptr || bitstream->MaxLength < size) return MFX_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(bitstream->Data, picture.bytes.data(), size);
    bitstream->DataOffset = script.forcedDataOffset;
    bitstream->DataLength = script.forcedDataLength != 0 ? script.forcedDataLength : size;
    bitstream->TimeStamp = picture.timeStamp + script.timestampShift;
    bitstream->FrameType = picture.key ? static_cast<mfxU16>(MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
                                       : static_cast<mfxU16>(MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    state->hasPending = false;
    if (script.outputs < 256) script.frameTypes[script.outputs] = picture.requestedType;
    ++script.outputs;
    *syncPoint = reinterpret_cast<mfxSyncPoint>(&syncToken);
    return MFX_ERR_NONE;
}

}  // extern "C"
