// The decode side of the test dispatcher: libavcodec's HEVC decoder behind the oneVPL
// decode calls. Planar pictures are packed into NV12, YUY2 or AYUV, either into the
// caller's system-memory surfaces or into textures behind surfaces of the fake's own
// (video memory), which count their releases. Time stamps travel through pts.

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "FakeVplControl.h"

namespace {

// Decodes HEVC through a single libavcodec decoder held in file-wide state, whatever session is
// passed. The header call probes the stream and stores the frame layout, Init opens the decoder,
// and each frame call feeds input, takes at most one picture and packs it by that stored layout.
// The header call therefore has to come before the first output. System-memory pictures go into
// the caller's surface, which stays locked until the next output; video-memory pictures go into
// reference-counted surfaces whose textures come from the test's hooks.
FakeVplControl& control() { return *FakeVplGetControl(); }

constexpr mfxU16 kDefaultSuggestedSurfaces = 4;

struct DecodeState {
    AVCodecContext* context = nullptr;
    bool draining = false;
    mfxFrameInfo header{};
    mfxU16 ioPattern = 0;
    mfxFrameSurface1* heldSurface = nullptr;  // the latest output, kept locked as a reference
    mfxFrameSurface1 outsideSurface{};
    std::vector<unsigned char> outsideBuffer;
    std::deque<AVFrame*> queued;  // decoded pictures held back until a drain
} state;

void clearQueue() {
    // av_frame_free clears only the loop's copy of the pointer, so the queue must be emptied
    // straight afterwards.
    for (AVFrame* frame : state.queued) av_frame_free(&frame);
    state.queued.clear();
}

// Its address serves as the non-null sync point of every output.
int syncToken;

// One library surface in video memory; Context points back here.
struct LibrarySurface {
    mfxFrameSurface1 surface{};
    mfxFrameSurfaceInterface interface{};
    // Starts with the caller's reference, so one Release without an AddRef destroys the surface.
    mfxU32 references = 1;
    void* texture = nullptr;
};

AVCodecContext* openDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // Frame threading would hold pictures back by several calls; one thread with low delay lets
    // them out as early as the stream allows.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Freeing also sets the pointer to null, so a failed open returns null like a missing codec
    // does.
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    return context;
}

bool describe(const AVFrame& frame, mfxFrameInfo& info) {
    // Cleared before the format is known, so an unsupported picture also wipes the caller's
    // earlier layout.
    info = mfxFrameInfo{};
    info.BitDepthLuma = 8;
    info.BitDepthChroma = 8;
    switch (frame.format) {
        case AV_PIX_FMT_YUV420P:
            info.FourCC = MFX_FOURCC_NV12;
            info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
            break;
        case AV_PIX_FMT_YUV422P:
            info.FourCC = MFX_FOURCC_YUY2;
            info.ChromaFormat = MFX_CHROMAFORMAT_YUV422;
            break;
        case AV_PIX_FMT_YUV444P:
            info.FourCC = MFX_FOURCC_AYUV;
            info.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
            break;
        case AV_PIX_FMT_YUV420P10LE:
            info.FourCC = MFX_FOURCC_P010;
            info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
            info.BitDepthLuma = 10;
            info.BitDepthChroma = 10;
            break;
        default:
            return false;
    }
    // The library allocates in 16-pixel blocks and crops to the picture.
    info.Width = static_cast<mfxU16>((frame.width + 15) & ~15);
    // Rounds up to a multiple of 16: a height of 1080 becomes 1095 & ~15 = 1088, while CropH keeps
    // 1080.
    info.Height = static_cast<mfxU16>((frame.height + 15) & ~15);
    info.CropW = static_cast<mfxU16>(frame.width);
    info.CropH = static_cast<mfxU16>(frame.height);
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    return true;
}

// Writes one planar picture into the surface layout: NV12 (`first` luma, `chroma` the
// interleaved U,V rows), YUY2 (Y0 U Y1 V) or AYUV (V U Y A); rows `pitch` apart.
void pack(const AVFrame& frame, mfxU32 fourCc, unsigned char* first, unsigned char* chroma, std::size_t pitch) {
    const int width = frame.width;
    const int height = frame.height;
    for (int row = 0; row < height; ++row) {
        // Source rows are linesize apart, which may be more than the width because libavcodec pads
        // them. Only the visible width is copied.
        const unsigned char* y = frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0];
        unsigned char* out = first + pitch * static_cast<std::size_t>(row);
        if (fourCc == MFX_FOURCC_NV12) {
            std::memcpy(out, y, static_cast<std::size_t>(width));
            continue;
        }
        const unsigned char* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        const unsigned char* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        for (int x = 0; x < width; ++x) {
            if (fourCc == MFX_FOURCC_AYUV) {
                out[4 * x] = v[x];
                out[4 * x + 1] = u[x];
                out[4 * x + 2] = y[x];
                out[4 * x + 3] = 255;
            } else {
                out[2 * x] = y[x];
                // Two pixels share one U and one V: x = 0 writes Y0 and U0, x = 1 writes Y1 and
                // V0, x = 2 writes Y2 and U1.
                out[2 * x + 1] = (x % 2 == 0) ? u[x / 2] : v[x / 2];
            }
        }
    }
    // The packed layouts already carry their chroma, so `chroma` is not touched for them.
    if (fourCc != MFX_FOURCC_NV12) return;
    // 4:2:0 chroma has half the rows and half the columns, and interleaving U with V brings each
    // row back to the luma width in bytes.
    for (int row = 0; row < height / 2; ++row) {
        const unsigned char* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        const unsigned char* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        unsigned char* out = chroma + pitch * static_cast<std::size_t>(row);
        for (int x = 0; x < width / 2; ++x) {
            out[2 * x] = u[x];
            out[2 * x + 1] = v[x];
        }
    }
}

// For a width of 1920 this gives 7680 bytes for AYUV, 3840 for YUY2 and 1920 for NV12, whose
// chroma rows hold 960 pairs and are equally long.
std::size_t rowBytes(mfxU32 fourCc, int width) {
    const std::size_t pixels = static_cast<std::size_t>(width);
    return fourCc == MFX_FOURCC_AYUV ? pixels * 4 : fourCc == MFX_FOURCC_YUY2 ? pixels * 2 : pixels;
}

mfxStatus surfaceAddRef(mfxFrameSurface1* surface) {
    ++static_cast<LibrarySurface*>(surface->FrameInterface->Context)->references;
    return MFX_ERR_NONE;
}

mfxStatus surfaceRelease(mfxFrameSurface1* surface) {
    auto* owner = static_cast<LibrarySurface*>(surface->FrameInterface->Context);
    if (owner->references == 0) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (--owner->references > 0) return MFX_ERR_NONE;
    // The texture belongs to the test, so it goes back through the hook, and only when the last
    // reference is gone.
    if (control().releaseTexture != nullptr) control().releaseTexture(control().textureHookContext, owner->texture);
    ++control().surfacesReleased;
    // The surface and its interface are members of the owner, so the caller's surface pointer ends
    // here too.
    delete owner;
    return MFX_ERR_NONE;
}

// Hands out the texture without adding a reference, so the caller must keep the surface for as
// long as it uses the resource.
mfxStatus surfaceNativeHandle(mfxFrameSurface1* surface, mfxHDL* resource, mfxResourceType* type) {
    if (resource == nullptr || type == nullptr) return MFX_ERR_NULL_PTR;
    *resource = static_cast<LibrarySurface*>(surface->FrameInterface->Context)->texture;
    *type = control().nativeResourceType != 0 ? static_cast<mfxResourceType>(control().nativeResourceType)
                                              : MFX_RESOURCE_VA_SURFACE;
    return MFX_ERR_NONE;
}

mfxFrameSurface1* librarySurface(const AVFrame& frame) {
    FakeVplControl& script = control();
    // A foreign device takes the place of the one given with SetHandle. With neither, or without a
    // texture hook, the result is null and the frame call reports an error.
    void* device = script.foreignDevice != nullptr ? script.foreignDevice : script.handle;
    if (script.makeTexture == nullptr || device == nullptr) return nullptr;
    // Twice the first plane's size leaves room for NV12 chroma behind the luma: 1920x1080 reserves
    // 4,147,200 bytes and fills 3,110,400. The packed layouts use only the first half.
    std::vector<unsigned char> packed(rowBytes(state.header.FourCC, frame.width) *
                                      static_cast<std::size_t>(frame.height) * 2);
    const std::size_t pitch = rowBytes(state.header.FourCC, frame.width);
    pack(frame, state.header.FourCC, packed.data(), packed.data() + pitch * static_cast<std::size_t>(frame.height),
         pitch);
    auto* owner = new LibrarySurface;
    // The texture has the block-aligned size while the packed rows have the picture's own size.
    // The buffer dies with this function, so the hook has to copy from it before returning.
    owner->texture = script.makeTexture(script.textureHookContext, device, state.header.FourCC, state.header.Width,
                                        state.header.Height, packed.data(), static_cast<mfxU16>(frame.width),
                                        static_cast<mfxU16>(frame.height));
    // The callbacks receive only the surface and find their owner through Context.
    owner->interface.Context = owner;
    owner->interface.Version.Version = MFX_FRAMESURFACEINTERFACE_VERSION;
    owner->interface.AddRef = surfaceAddRef;
    owner->interface.Release = surfaceRelease;
    // The interface starts zeroed, so skipping this line leaves the function pointer null.
    if (!script.withoutNativeHandle) owner->interface.GetNativeHandle = surfaceNativeHandle;
    owner->surface.FrameInterface = &owner->interface;
    ++script.surfacesOut;
    return &owner->surface;
}

// The caller's surface, written through its own plane pointers and pitch.
mfxFrameSurface1* poolSurface(const AVFrame& frame, mfxFrameSurface1* work) {
    const mfxU32 fourCc = state.header.FourCC;
    // AYUV stores V first, so the V pointer marks the start of a row; in the other layouts that is
    // Y.
    unsigned char* first = fourCc == MFX_FOURCC_AYUV ? work->Data.V : work->Data.Y;
    pack(frame, fourCc, first, work->Data.UV, work->Data.Pitch);
    // Only the latest output stays locked: writing into B releases A. With holdAllSurfaces nothing
    // is released, and the caller's pool runs out of free surfaces.
    if (state.heldSurface != nullptr && !control().holdAllSurfaces) state.heldSurface->Data.Locked = 0;
    work->Data.Locked = 1;
    state.heldSurface = work;
    if (!control().outputOutsidePool) return work;
    // The picture and the lock stay on the caller's surface, but the pointer returned is one the
    // caller's pool does not contain. Its Y and V point at two rows of zeros.
    state.outsideSurface = *work;
    state.outsideBuffer.assign(work->Data.Pitch * 2u, 0);
    state.outsideSurface.Data.Y = state.outsideSurface.Data.V = state.outsideBuffer.data();
    return &state.outsideSurface;
}

mfxStatus sendInput(mfxBitstream* bitstream) {
    if (bitstream == nullptr) {
        // A null packet starts the drain and is sent once; later null calls only collect what is
        // left.
        if (!state.draining) avcodec_send_packet(state.context, nullptr);
        state.draining = true;
        return MFX_ERR_NONE;
    }
    // A drained decoder takes no more packets until it is flushed, so new input after a drain
    // resets it first.
    if (state.draining) {
        avcodec_flush_buffers(state.context);
        state.draining = false;
    }
    AVPacket* packet = av_packet_alloc();
    packet->data = bitstream->Data + bitstream->DataOffset;
    packet->size = static_cast<int>(bitstream->DataLength);
    // The decoder carries pts from packet to picture, also across reordering, which returns each
    // time stamp with its own picture.
    packet->pts = static_cast<std::int64_t>(bitstream->TimeStamp);
    const int result = avcodec_send_packet(state.context, packet);
    // The packet only borrows the caller's bytes, so freeing it leaves the bitstream buffer alone.
    av_packet_free(&packet);
    // The whole input counts as consumed, even when decoding fails: offset 0 and length 500 become
    // offset 500 and length 0.
    bitstream->DataOffset += bitstream->DataLength;
    bitstream->DataLength = 0;
    ++control().decodeInputs;
    return result < 0 ? MFX_ERR_ABORTED : MFX_ERR_NONE;
}

}  // namespace

extern "C" {

mfxStatus MFXVideoCORE_SetHandle(mfxSession, mfxHandleType type, mfxHDL handle) {
    ++control().setHandleCalls;
    control().handleType = type;
    // Kept in the control block, where librarySurface takes it as the device for new textures.
    control().handle = handle;
    return MFX_ERR_NONE;
}

// Decodes the first picture of the bitstream on a decoder of its own to learn the format;
// the bitstream itself is left unread.
mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession, mfxBitstream* bitstream, mfxVideoParam* params) {
    ++control().decodeHeaders;
    if (bitstream == nullptr || params == nullptr) return MFX_ERR_NULL_PTR;
    AVCodecContext* probe = openDecoder();
    if (probe == nullptr) return MFX_ERR_UNKNOWN;
    AVPacket* packet = av_packet_alloc();
    packet->data = bitstream->Data + bitstream->DataOffset;
    packet->size = static_cast<int>(bitstream->DataLength);
    AVFrame* frame = av_frame_alloc();
    avcodec_send_packet(probe, packet);
    // Ending the stream at once makes the probe release a picture it would otherwise hold back for
    // reordering.
    avcodec_send_packet(probe, nullptr);
    // Stands when the data yields no complete picture, telling the caller to bring more.
    mfxStatus status = MFX_ERR_MORE_DATA;
    if (avcodec_receive_frame(probe, frame) == 0) {
        status = describe(*frame, state.header) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&probe);
    if (status != MFX_ERR_NONE) return status;
    // Applied after the probe, and to the stored header as well, so later output surfaces carry
    // the same 10-bit description.
    if (control().tenBitHeader) {
        state.header.FourCC = MFX_FOURCC_P010;
        state.header.BitDepthLuma = 10;
        state.header.BitDepthChroma = 10;
    }
    params->mfx.FrameInfo = state.header;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession, mfxVideoParam* params, mfxFrameAllocRequest* request) {
    if (params == nullptr || request == nullptr) return MFX_ERR_NULL_PTR;
    *request = mfxFrameAllocRequest{};
    // Echoes the caller's frame info rather than the stored header.
    request->Info = params->mfx.FrameInfo;
    const mfxU16 suggested =
        control().suggestedSurfaces != 0 ? control().suggestedSurfaces : kDefaultSuggestedSurfaces;
    request->NumFrameMin = suggested;
    request->NumFrameSuggested = suggested;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoDECODE_Init(mfxSession, mfxVideoParam* params) {
    ++control().decodeInits;
    if (params == nullptr) return MFX_ERR_NULL_PTR;
    // One decoder serves all sessions, so a second Init is refused until Close. The attempt is
    // counted all the same.
    if (state.context != nullptr) return MFX_ERR_UNDEFINED_BEHAVIOR;
    control().decodeInitParams = *params;
    state.context = openDecoder();
    state.draining = false;
    // Remembered because the frame call chooses between system and video memory by it.
    state.ioPattern = params->IOPattern;
    state.heldSurface = nullptr;
    return state.context != nullptr ? MFX_ERR_NONE : MFX_ERR_UNKNOWN;
}

mfxStatus MFXVideoDECODE_Close(mfxSession) {
    ++control().decodeCloses;
    control().closeThread = static_cast<unsigned long>(pthread_self());
    // Accepts a null context and leaves null behind, so Close also works without Init and allows a
    // new Init. Library surfaces already handed out are not touched; they live until their own
    // Release.
    avcodec_free_context(&state.context);
    clearQueue();
    state.heldSurface = nullptr;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession, mfxBitstream* bitstream, mfxFrameSurface1* work,
                                          mfxFrameSurface1** output, mfxSyncPoint* syncPoint) {
    FakeVplControl& script = control();
    const int call = script.decodeCalls++;
    if (output == nullptr || syncPoint == nullptr) return MFX_ERR_NULL_PTR;
    *output = nullptr;
    *syncPoint = nullptr;
    if (state.context == nullptr) return MFX_ERR_NOT_INITIALIZED;
    // A scripted status returns before any input is read, so the caller can send the same
    // bitstream again. An entry of MFX_ERR_NONE lets its call go on: with a good and then a
    // failing entry, call 0 decodes, call 1 fails and call 2 decodes.
    if (call < script.decodeStatusCount && script.decodeStatuses[call] != MFX_ERR_NONE) {
        return script.decodeStatuses[call];
    }
    const bool systemMemory = (state.ioPattern & MFX_IOPATTERN_OUT_SYSTEM_MEMORY) != 0;
    if (systemMemory && work == nullptr) return MFX_ERR_NULL_PTR;
    // Checked before the input is sent, so a call refused for a locked surface does not lose its
    // bitstream.
    if (systemMemory && work->Data.Locked != 0) return MFX_ERR_LOCK_MEMORY;
    if (const mfxStatus sent = sendInput(bitstream); sent != MFX_ERR_NONE) return sent;

    AVFrame* frame = nullptr;
    // Queued pictures came out of the decoder earlier than anything it still holds, so a drain
    // hands them out first to keep the order.
    if (bitstream == nullptr && !state.queued.empty()) {
        frame = state.queued.front();
        state.queued.pop_front();
    } else {
        frame = av_frame_alloc();
        if (avcodec_receive_frame(state.context, frame) < 0) {
            av_frame_free(&frame);
            return MFX_ERR_MORE_DATA;
        }
        // Parks the picture and asks for more data; the queue now owns the frame. During a drain
        // the picture goes straight out instead.
        if (script.queueOutputs && bitstream != nullptr) {
            state.queued.push_back(frame);
            return MFX_ERR_MORE_DATA;
        }
    }
    // Counts down per picture and drops it for good: with 2, the first two pictures vanish and the
    // third is returned.
    if (script.withholdOutputs > 0) {
        --script.withholdOutputs;
        av_frame_free(&frame);
        return MFX_ERR_MORE_DATA;
    }
    mfxFrameSurface1* surface = systemMemory ? poolSurface(*frame, work) : librarySurface(*frame);
    if (surface == nullptr) {
        av_frame_free(&frame);
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    surface->Info = state.header;
    // The shrink applies to the surface's copy, not to the stored header, so it does not add up: a
    // crop width of 1280 with a shrink of 16 reports 1264 each time.
    surface->Info.CropW = static_cast<mfxU16>(surface->Info.CropW - script.cropShrink);
    surface->Data.TimeStamp = static_cast<mfxU64>(frame->pts) + script.decodeTimestampShift;
    surface->Data.Corrupted = script.corruptOutput ? MFX_CORRUPTION_MAJOR : 0;
    // Set after packing, so this picture was written with the surface's own pitch and only the
    // reported value differs.
    if (script.outputPitch != 0) surface->Data.Pitch = script.outputPitch;
    // Freed only after pts has been read for the time stamp; the pixels were copied out before.
    av_frame_free(&frame);
    *output = surface;
    *syncPoint = reinterpret_cast<mfxSyncPoint>(&syncToken);
    return MFX_ERR_NONE;
}

}  // extern "C"
