// The render window's presenter: its per-run objects, the present of the pending picture
// (letterboxed, uploaded once per picture number) and the status paint.
#include "RenderPresenter.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/Com/HResult.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/EngineTexts.h"
#include "RenderFrameQuad.h"
#include "RenderLog.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Color/Nv12Image.h"

namespace ShareScreen {

namespace {

using Platform::Com::E_FAIL;
using Platform::Com::E_NOINTERFACE;
using Platform::Com::HRESULT;
using Platform::Com::S_OK;
namespace Gpu = Platform::Gpu;
namespace Video = VideoBackend::windows::video;

// Device creation flags of the presenting device: BGRA and video support.
constexpr std::uint32_t kDeviceFlags = 0x820;
// The renderer has no feature levels; the line carries the level a Direct3D 11.0 device reports.
constexpr unsigned kFeatureLevel = 0xb000;
// NV12 support flags when the renderer takes NV12 textures: 2D texture and shader sample.
constexpr unsigned kNv12SupportFlags = 0x120;
// The letterbox bars: red 0.015, green 0.016, blue 0.018 in 8 bits.
constexpr std::uint8_t kBarRed = 4, kBarGreen = 4, kBarBlue = 5;
constexpr std::uint8_t kStatusRed = 18, kStatusGreen = 20, kStatusBlue = 24;
// Minimum span of one render-fps line; the span closes at the first present after it, so it may
// run longer.
constexpr auto kFpsWindow = std::chrono::seconds(2);

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Every format other than Ayuv and Yuy2 is treated as 4:2:0.
VideoBackend::ChromaFormat ChromaOf(GpuFramePixelFormat format) {
    switch (format) {
        case GpuFramePixelFormat::Ayuv: return VideoBackend::ChromaFormat::Chroma444;
        case GpuFramePixelFormat::Yuy2: return VideoBackend::ChromaFormat::Chroma422;
        default: return VideoBackend::ChromaFormat::Chroma420;
    }
}

}  // namespace

// Runs when ShutdownD3D resets the resources or InitializeD3D gives up on its bundle, in both
// cases before DestroyRenderer.
RenderWindow::D3DResources::~D3DResources() {
    // Renderer textures go before the renderer, which the window's end destroys.
    ReleaseFrameTextures();
    gpuPresentationView.reset();
    cursorTexture.reset();
    videoInfoPanel.textures.clear();
    statusLine.texture.reset();
}

// The BGRA and NV12 textures share one record of kind, size and uploaded picture, so they are
// dropped together. Clearing the sequence makes the next texture get filled even when the picture
// itself has not changed.
void RenderWindow::D3DResources::ReleaseFrameTextures() {
    bgraTexture.reset();
    nv12Texture.reset();
    cpuTextureKind = 0;
    cpuTextureWidth = cpuTextureHeight = 0;
    cpuUploadedSequence = 0;
}

// Keeps the texture while kind and size match. A change releases the old one first, and a failed
// creation leaves the record cleared, so the next present tries again.
bool RenderWindow::D3DResources::EnsureBgraTexture(std::uint32_t width, std::uint32_t height) {
    if (bgraTexture && cpuTextureKind == kBgraFrame && cpuTextureWidth == width && cpuTextureHeight == height) {
        return true;
    }
    ReleaseFrameTextures();
    bgraTexture = backend.CreateTexture(Platform::Render::PixelFormat::Argb8888, static_cast<int>(width),
                                        static_cast<int>(height));
    if (!bgraTexture) {
        LogRender("render window D3D BGRA texture create failed hr=0x%08X", Hex(E_FAIL));
        return false;
    }
    cpuTextureKind = kBgraFrame;
    cpuTextureWidth = width;
    cpuTextureHeight = height;
    LogRender("render window D3D BGRA texture ready resolution=%ux%u", width, height);
    return true;
}

// Serves both CPU pictures and shared decoder surfaces; either way it only prepares the texture,
// and the caller attaches the planes.
bool RenderWindow::D3DResources::EnsureNv12Texture(std::uint32_t width, std::uint32_t height) {
    if (nv12Texture && cpuTextureKind == kNv12Frame && cpuTextureWidth == width && cpuTextureHeight == height) {
        return true;
    }
    ReleaseFrameTextures();
    nv12Texture = backend.CreateTexture(Platform::Render::PixelFormat::Nv12, static_cast<int>(width),
                                        static_cast<int>(height));
    if (!nv12Texture) {
        LogRender("render window D3D NV12 texture create failed hr=0x%08X", Hex(E_FAIL));
        return false;
    }
    cpuTextureKind = kNv12Frame;
    cpuTextureWidth = width;
    cpuTextureHeight = height;
    LogRender("render window D3D NV12 texture ready resolution=%ux%u", width, height);
    return true;
}

// Points the renderer's texture at the decoder's memory instead of copying it. EnsureNv12Texture
// must have succeeded first, and the owner is passed along because the plane pointers are valid
// only while its surface exists.
bool RenderWindow::D3DResources::ShareDecodedNv12(const std::shared_ptr<IGpuVideoFrame>& owner,
                                                  const D3D11VideoFrame& frame) {
    const Gpu::Texture2D& decoded = *frame.texture;
    const std::uint8_t* luma = nullptr;
    {
        const auto decoder = decoded.GetDevice();
        // Starts out holding nothing and is locked only if the surface has a device. The device
        // lock covers fetching the slice pointer and is released before the planes are handed
        // over.
        std::unique_lock<std::recursive_mutex> lock;
        if (decoder) lock = std::unique_lock(decoder->lock());
        luma = decoded.sliceData(static_cast<std::uint32_t>(frame.subresourceIndex));
    }
    if (!luma) return false;
    // Chroma rows follow all luma rows of the (possibly padded) surface.
    const std::uint8_t* chromaRows = luma + std::uint64_t{decoded.rowPitch()} * decoded.desc().Height;
    // NV12 interleaves U and V at half width, so a chroma row takes as many bytes as a luma row
    // and one pitch serves both.
    const auto pitch = static_cast<int>(decoded.rowPitch());
    return nv12Texture->ShareNv12(owner, luma, pitch, chromaRows, pitch);
}

// Builds everything in a local bundle and publishes it only at the end, so `resources` is never
// half initialized. Returns false with no renderer left behind.
bool RenderWindow::InitializeD3D() {
    auto bundle = std::make_unique<D3DResources>(*mBackend);
    Platform::Render::RendererInfo info;
    bundle->driver = "hardware";
    // Tries the hardware renderer first and falls back to the software one; only when both fail
    // does the run have no renderer.
    if (!mBackend->CreateRenderer(true, info)) {
        LogRender("render window D3D hardware device unavailable hr=0x%08X; trying WARP", Hex(E_FAIL));
        bundle->driver = "warp";
        if (!mBackend->CreateRenderer(false, info)) {
            LogRender("render window D3D device create failed hr=0x%08X", Hex(E_FAIL));
            return false;
        }
    }
    bundle->sharesNv12 = info.sharesNv12;
    // This device is separate from the renderer and serves the colour conversion of GPU pictures
    // in PresentFrame.
    const HRESULT hr = Gpu::D3D11CreateDevice(kDeviceFlags, &bundle->device, &bundle->context);
    std::shared_ptr<Gpu::Multithread> multithread;
    if (hr != S_OK || !bundle->device || !bundle->context) {
        LogRender("render window D3D device create failed hr=0x%08X", Hex(hr != S_OK ? hr : E_FAIL));
    } else {
        const auto client = mBackend->ClientSize();
        LogRender("render window D3D initialized driver=%s featureLevel=0x%x backBuffer=%dx%d presentSync=0 "
                  "maxFrameLatency=1 maxFrameLatencyHr=0x%08X nv12SupportHr=0x%08X nv12Support=0x%x",
                  bundle->driver.c_str(), kFeatureLevel, std::max(1, client.width), std::max(1, client.height),
                  Hex(E_NOINTERFACE), Hex(S_OK), info.nv12 ? kNv12SupportFlags : 0u);
        if (bundle->device->QueryMultithread(&multithread) == S_OK && multithread) {
            multithread->SetMultithreadProtected(true);
        }
    }
    // Covers a failed device as well as missing multithread support, because the pointer stays
    // null in both cases. The bundle must go before the renderer that it refers to.
    if (!multithread) {
        bundle.reset();
        mBackend->DestroyRenderer();
        return false;
    }
    {
        // gpuDevice is shared state, so it is set under the same mutex that ShutdownD3D takes to
        // clear it.
        std::lock_guard lock(mutex);
        gpuDevice = std::make_shared<D3D11VideoDevice>(bundle->device);
    }
    resources = std::move(bundle);
    return true;
}

// Drops the queued GPU picture and the shared device under the lock, then the textures, then the
// renderer that made them. A repeated call finds no resources and returns before the log line.
void RenderWindow::ShutdownD3D() {
    {
        std::lock_guard lock(mutex);
        gpuFrame.reset();
        gpuDevice.reset();
    }
    if (!resources) return;
    resources.reset();
    mBackend->DestroyRenderer();
    LogRender("render window D3D shutdown");
}

void RenderWindow::ResizeSwapChain() {
    {
        std::lock_guard lock(mutex);
        if (window == 0) return;
    }
    if (!resources) return;
    const auto client = mBackend->ClientSize();
    // A client area without size, as in a minimized window, has nothing to draw into.
    if (client.width <= 0 || client.height <= 0) return;
    // The renderer follows the window's size by itself; what remains is drawing again.
    LogRender("render window D3D resized client=0,0,%d,%d", client.width, client.height);
    PresentFrame();
}

// Paints background, status text and information panel, in that order. The panel shows its last
// layout, since UpdateVideoInfoWindow is not called here.
void RenderWindow::PaintStatus() {
    std::wstring text;
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex);
        text = statusText;
        // Counted before the window check, so the log's every-120th rule counts calls and not
        // completed paints.
        count = ++statusPaintCount;
        if (window == 0) return;
    }
    if (!resources) return;
    const auto client = mBackend->ClientSize();
    mBackend->Clear(kStatusRed, kStatusGreen, kStatusBlue);
    if (count == 1 || count % 120 == 0) {
        LogRender("render window status paint count=%llu client=0,0,%d,%d", static_cast<unsigned long long>(count),
                  client.width, client.height);
    }
    if (!text.empty()) DrawStatusText(text, client.width, client.height);
    DrawVideoInfoPanel();
    mBackend->Present();
}

// Draws the newest picture with its overlays and returns true only once it has been presented.
// Missing input, a zero size or a failed texture step just returns false; failed GPU colour
// conversion or a failed present also requests the window to close.
bool RenderWindow::PresentFrame() {
    const auto start = Now();
    std::uint64_t windowId = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::shared_ptr<IGpuVideoFrame> gpu;
    std::uint32_t kind = 0, width = 0, height = 0, stride = 0;
    std::uint64_t sequence = 0;
    VideoInfo videoInfo;
    {
        // Copies the slot in one step and then works without the lock, so TakeFrame can store the
        // next picture meanwhile. The shared pointers keep this one alive until the function ends.
        std::lock_guard lock(mutex);
        windowId = window;
        videoInfo = frameVideoInfo;
        bytes = frameBytes;
        gpu = gpuFrame;
        kind = frameKind;
        width = frameWidth;
        height = frameHeight;
        stride = frameStride;
        sequence = frameSequence;
    }
    if (windowId == 0 || !resources || (!gpu && (!bytes || bytes->empty())) || kind == 0 || width == 0 ||
        height == 0 || stride == 0) {
        return false;
    }
    D3DResources& res = *resources;
    const auto client = mBackend->ClientSize();
    if (client.width < 1 || client.height < 1) return false;
    const auto quad = UpdateFrameQuad(client.width, client.height, width, height);
    if (!quad) return false;

    const bool isNv12 = kind == kNv12Frame;
    // The BGRA stride already counts 4 bytes per pixel, so rows × stride is enough; NV12 adds half
    // as much again for chroma. GPU pictures have no byte buffer and skip the size check below.
    const std::uint64_t expected = isNv12 ? std::uint64_t{height} * stride * 3 / 2 : std::uint64_t{height} * stride;
    if (!gpu && bytes->size() < expected) {
        LogRender("render window D3D frame skipped: buffer too small bytes=%zu expected=%llu", bytes->size(),
                  static_cast<unsigned long long>(expected));
        return false;
    }

    Platform::Render::Texture* texture = nullptr;
    if (gpu) {
        // Both GPU paths need the native texture, so any other implementation of the interface is
        // refused.
        auto* frame = dynamic_cast<D3D11VideoFrame*>(gpu.get());
        if (!frame) {
            LogRender("GPU presentation rejected: unsupported native frame");
            return false;
        }
        const auto format = static_cast<std::uint32_t>(frame->PixelFormat());
        const auto chroma = ChromaOf(frame->PixelFormat());
        // Direct sharing needs renderer support, an NV12 picture and a texture. Anything else goes
        // through the converter, which is rebuilt only when size or format changes.
        if (res.sharesNv12 && frame->PixelFormat() == GpuFramePixelFormat::Nv12 && frame->texture) {
            // The decoded picture already lies in memory: the renderer reads it there.
            if (!res.EnsureNv12Texture(width, height)) return false;
            // A repaint of the same picture, say after a cursor move, skips this step; the number
            // is stored only after success.
            if (sequence != res.cpuUploadedSequence) {
                if (!res.ShareDecodedNv12(gpu, *frame)) return false;
                res.cpuUploadedSequence = sequence;
            }
            texture = res.nv12Texture.get();
        } else if (!res.gpuPresentation || width != res.gpuPresentationWidth || height != res.gpuPresentationHeight ||
            format != res.gpuPresentationFormat) {
            try {
                // Converter and staging texture are held in locals and moved into the resources
                // only once both exist, so an exception cannot leave a new converter beside an old
                // staging texture.
                auto converter = std::make_unique<Video::GpuPresentation>(
                    res.device, Video::packNativeSize(width, height), nullptr, chroma);
                Gpu::Texture2DDesc desc;
                desc.Width = width;
                desc.Height = height;
                desc.Format = Gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
                // The converter's output is read back by the CPU, which takes a staging texture of
                // the same size and format.
                desc.Usage = Gpu::D3D11_USAGE_STAGING;
                desc.CPUAccessFlags = Gpu::D3D11_CPU_ACCESS_READ;
                std::shared_ptr<Gpu::Texture2D> staging;
                if (res.device->CreateTexture2D(desc, nullptr, &staging) != S_OK) {
                    throw std::runtime_error("BGRA read-back texture unavailable");
                }
                res.gpuPresentation = std::move(converter);
                res.gpuPresentationStaging = std::move(staging);
            } catch (const std::exception& error) {
                LogRender("GPU color initialization failed: %s", error.what());
                PostClose();
                return false;
            }
            // The view has the old picture's size, so it is dropped here and created again at the
            // next conversion.
            res.gpuPresentationView.reset();
            res.gpuPresentationWidth = width;
            res.gpuPresentationHeight = height;
            res.gpuPresentationFormat = format;
            // Marks the new converter as unused, which forces a conversion and lets the colour
            // conversion line be logged again.
            res.gpuPresentedSequence = 0;
        }
        // The texture is still null unless the picture was shared directly, so this runs only for
        // converted pictures not yet processed.
        if (!texture && sequence != res.gpuPresentedSequence) {
            try {
                auto described = std::make_shared<Video::GpuNv12Frame>();
                described->device = frame->texture ? frame->texture->GetDevice() : nullptr;
                described->texture = frame->texture;
                described->subresourceIndex = static_cast<std::uint32_t>(frame->subresourceIndex);
                // Holds the decoded picture for as long as the converter's image refers to its
                // surface.
                described->keepAlive = gpu;
                Video::Nv12Image image;
                image.width = width;
                image.height = height;
                image.gpu = std::move(described);
                image.chroma = chroma;
                // The converted picture travels from the converter's output to the staging
                // texture, then through a CPU mapping into the renderer's own texture, because the
                // two sides do not share a device.
                const auto& output = res.gpuPresentation->present(image);
                if (!res.gpuPresentationView) {
                    res.gpuPresentationView = mBackend->CreateTexture(Platform::Render::PixelFormat::Argb8888,
                                                                       static_cast<int>(width),
                                                                       static_cast<int>(height));
                    if (!res.gpuPresentationView) throw std::runtime_error("BGRA shader view unavailable");
                }
                if (res.context->CopyResource(res.gpuPresentationStaging.get(), output.get()) != S_OK) {
                    throw std::runtime_error("BGRA read-back copy failed");
                }
                Gpu::MappedSubresource mapped;
                if (res.context->Map(res.gpuPresentationStaging.get(), 0, Gpu::D3D11_MAP_READ, 0, &mapped) != S_OK) {
                    throw std::runtime_error("BGRA read-back map failed");
                }
                // Uses the mapping's row pitch, which may be larger than width × 4.
                const bool uploaded = res.gpuPresentationView->Update(mapped.pData, static_cast<int>(mapped.RowPitch));
                // Unmapped before the result is checked, so the exception for a failed upload
                // cannot leave the staging texture mapped.
                res.context->Unmap(res.gpuPresentationStaging.get(), 0);
                if (!uploaded) throw std::runtime_error("BGRA shader view unavailable");
            } catch (const std::exception& error) {
                LogRender("GPU color conversion failed: %s", error.what());
                PostClose();
                return false;
            }
            if (res.gpuPresentedSequence == 0) {
                LogRender("%s", ReceiverColorConversionText().c_str());
            }
            // Set only after the whole chain succeeded; later repaints of this picture reuse the
            // view.
            res.gpuPresentedSequence = sequence;
        }
        if (!texture) texture = res.gpuPresentationView.get();
    } else if (isNv12) {
        if (!res.EnsureNv12Texture(width, height)) return false;
        if (sequence != res.cpuUploadedSequence) {
            const std::uint8_t* luma = bytes->data();
            // Chroma starts after height × stride bytes: 2,073,600 for 1080 rows of 1920.
            const std::uint8_t* chroma = luma + std::uint64_t{height} * stride;
            // The buffer's shared pointer goes along with the plane pointers, because they point
            // into it and the slot may drop it at the next picture.
            if (!res.nv12Texture->ShareNv12(bytes, luma, static_cast<int>(stride), chroma, static_cast<int>(stride))) {
                return false;
            }
            res.cpuUploadedSequence = sequence;
        }
        texture = res.nv12Texture.get();
    } else {
        if (!res.EnsureBgraTexture(width, height)) return false;
        // A repaint with an unchanged number reuses the texture, so moving the cursor does not
        // upload the picture again.
        if (sequence != res.cpuUploadedSequence) {
            if (!res.bgraTexture->Update(bytes->data(), static_cast<int>(stride))) return false;
            res.cpuUploadedSequence = sequence;
        }
        texture = res.bgraTexture.get();
    }

    // Clearing paints the letterbox bars, since the picture covers only its own rectangle. Later
    // draws cover earlier ones: picture, cursor, panel.
    mBackend->Clear(kBarRed, kBarGreen, kBarBlue);
    mBackend->Draw(*texture, FrameQuadRect(client.width, client.height, *quad));
    const bool cursorDrawn = DrawCursor(client.width, client.height, width, height);
    // Must come before DrawVideoInfoPanel, which paints the lines and rectangle prepared here.
    UpdateVideoInfoWindow(sequence, width, height, &videoInfo);
    DrawVideoInfoPanel();
    if (!mBackend->Present()) {
        LogRender("render window D3D Present failed hr=0x%08X", Hex(E_FAIL));
        LogRender("render window close requested reason=D3D Present failure");
        PostClose();
        return false;
    }
    ++presentedFrameCount;
    // The callback runs once per picture number, after the present succeeded; repaints of the same
    // picture do not repeat it.
    if (mPresented && sequence != mObservedSequence) {
        mObservedSequence = sequence;
        mPresented(videoInfo.captureTimeUs);
    }

    const auto now = Now();
    // Measured from the function's entry, so it includes upload or conversion, the present and the
    // callback.
    const double presentMs = std::chrono::duration<double, std::milli>(now - start).count();
    if (!res.fpsWindowStart) res.fpsWindowStart = now;
    ++res.fpsWindowFrames;
    res.fpsWindowPresentMs += presentMs;
    const auto elapsed = now - *res.fpsWindowStart;
    if (elapsed >= kFpsWindow) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        // Repaints count as frames too. 150 presents in 2.5 seconds give 60.0, and 300 ms of
        // summed work gives an average of 2.00 ms.
        const double fps = res.fpsWindowFrames / seconds;
        const double average = res.fpsWindowFrames > 0 ? res.fpsWindowPresentMs / res.fpsWindowFrames : 0.0;
        LogRender("render-fps fps=%.1f frames=%d total=%llu avgMs=%.2f format=%s cursor=%s frame=%ux%u client=%dx%d",
                  fps, res.fpsWindowFrames, static_cast<unsigned long long>(presentedFrameCount), average,
                  isNv12 ? "NV12" : "BGRA", cursorDrawn ? "YES" : "NO", width, height, client.width, client.height);
        // The next span starts at this present, which was already counted in the span just logged.
        res.fpsWindowStart = now;
        res.fpsWindowFrames = 0;
        res.fpsWindowPresentMs = 0;
    }
    if (presentedFrameCount == 1 || presentedFrameCount % 60 == 0) {
        LogRender("render window D3D frame presented count=%llu format=%s frame=%ux%u client=%dx%d",
                  static_cast<unsigned long long>(presentedFrameCount), isNv12 ? "NV12" : "BGRA", width, height,
                  client.width, client.height);
    }
    return true;
}

}  // namespace ShareScreen
