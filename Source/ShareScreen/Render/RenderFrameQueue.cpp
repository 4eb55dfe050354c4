// The pending-picture slot: any thread queues the newest picture; one coalesced present
// request asks the render thread to draw it.
#include <algorithm>

#include "RenderLog.h"
#include "RenderWindow.h"

namespace ShareScreen {

// Checks each incoming picture and funnels it through TakeFrame into a single slot guarded by the
// mutex, where a newer picture replaces one not yet drawn. RequestPresent then pushes at most one
// event while presentPending is set. CPU pictures are held as immutable shared buffers, so a
// reader can keep one after the slot has moved on.
void RenderWindow::QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    if (pixels.empty() || width == 0 || height == 0) return;
    const std::uint64_t size = std::uint64_t{width} * 4 * height;
    if (pixels.size() < size) return;
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(pixels.begin(), pixels.begin() + size);
    TakeFrame(kBgraFrame, width, height, width * 4, std::move(copy), nullptr);
}

void RenderWindow::QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride) {
    if (width == 0 || height == 0 || stride < width || width % 2 != 0 || height % 2 != 0) return;
    // Full-height luma plus half-height chroma at the same stride: 1080 rows of 1920 bytes need
    // 3,110,400 bytes. Even dimensions keep the halved chroma plane whole.
    const std::uint64_t expected = std::uint64_t{height} * stride * 3 / 2;
    if (bytes.size() < expected) return;
    bytes.resize(expected);
    TakeFrame(kNv12Frame, width, height, stride, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
              nullptr);
}

void RenderWindow::QueueNv12Frame(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride) {
    if (bytes.empty() || width == 0 || height == 0 || stride < width || width % 2 != 0 || height % 2 != 0) return;
    const std::uint64_t expected = std::uint64_t{height} * stride * 3 / 2;
    if (bytes.size() < expected) return;
    // Copies only after the checks, so a rejected picture costs no allocation, then hands the copy
    // to the owning overload.
    QueueNv12Frame(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + expected), width, height, stride);
}

void RenderWindow::QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame) {
    if (!frame || frame->Width() == 0 || frame->Height() == 0) return;
    const std::uint32_t width = frame->Width();
    const std::uint32_t height = frame->Height();
    const auto format = frame->PixelFormat();
    // The stride has to be non-zero because PresentFrame rejects 0; its GPU path does not use the
    // value otherwise. A width of 1920 gives 1920, 3840 or 7680.
    const std::uint32_t bytesPerPixel = format == GpuFramePixelFormat::Nv12   ? 1
                                        : format == GpuFramePixelFormat::Yuy2 ? 2
                                                                              : 4;
    TakeFrame(kGpuFrame, width, height, width * bytesPerPixel, nullptr, std::move(frame));
}

void RenderWindow::TakeFrame(std::uint32_t kind, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                             std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                             std::shared_ptr<IGpuVideoFrame> gpu) {
    std::uint64_t count = 0;
    {
        // All fields change under one lock, so PresentFrame cannot pair one picture's size with
        // another's bytes.
        std::lock_guard lock(mutex);
        frameWidth = width;
        frameHeight = height;
        frameStride = stride;
        frameKind = kind;
        // One of the two pointers is null on each call, which drops the slot's hold on a previous
        // picture of the other kind.
        gpuFrame = std::move(gpu);
        frameBytes = std::move(bytes);
        // The picture takes the record set last, so SetVideoInfo has to be called before the
        // picture it describes is queued.
        frameVideoInfo = pendingVideoInfo;
        ++frameSequence;
        statusText.clear();
        count = ++queuedFrameCount;
    }
    // The count runs across all kinds, so this line appears only if the very first queued picture
    // is a GPU one.
    if (kind == kGpuFrame) {
        if (count == 1) LogRender("GPU receiver frame queued: retained decoder surface; CPU-readback=NO pixel-copy=NO");
    } else if (count == 1 || count % 60 == 0) {
        if (kind == kBgraFrame) {
            LogRender("render window BGRA frame queued count=%llu resolution=%ux%u",
                      static_cast<unsigned long long>(count), width, height);
        } else {
            LogRender("render window NV12 frame queued count=%llu resolution=%ux%u stride=%u",
                      static_cast<unsigned long long>(count), width, height, stride);
        }
    }
    RequestPresent();
}

void RenderWindow::RequestPresent() {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex);
        // A request already under way will draw the newest slot contents, so a second event would
        // add nothing.
        if (window == 0 || presentPending) return;
        presentPending = true;
        run = runNumber;
    }
    // If the push fails, the flag must be cleared, or every later request would return early.
    if (!mBackend->PushUserEvent(Platform::Render::UserEvent::Present, run)) {
        std::lock_guard lock(mutex);
        presentPending = false;
    }
}

}  // namespace ShareScreen
