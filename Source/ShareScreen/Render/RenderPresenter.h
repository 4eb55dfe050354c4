#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Render/Backend.h"
#include "RenderWindow.h"
#include "VideoBackend/Color/GpuPresentation.h"

namespace ShareScreen {

class D3D11VideoFrame;

// The presenter's objects of one run, on the render thread only. The backend's renderer
// stands for the device and swap chain; the stand-in GPU device is the one published to
// the decoder, on which GPU pictures are converted to BGRA.
struct RenderWindow::D3DResources {
    explicit D3DResources(Platform::Render::Backend& renderBackend) : backend(renderBackend) {}
    ~D3DResources();
    D3DResources(const D3DResources&) = delete;
    D3DResources& operator=(const D3DResources&) = delete;

    bool EnsureBgraTexture(std::uint32_t width, std::uint32_t height);
    bool EnsureNv12Texture(std::uint32_t width, std::uint32_t height);
    void ReleaseFrameTextures();
    bool EnsureCursorTexture(std::uint32_t width, std::uint32_t height);
    // Hands the decoded NV12 surface of `frame` to the NV12 texture, which keeps `owner`.
    bool ShareDecodedNv12(const std::shared_ptr<IGpuVideoFrame>& owner, const D3D11VideoFrame& frame);

    Platform::Render::Backend& backend;
    std::shared_ptr<Platform::Gpu::Device> device;
    std::shared_ptr<Platform::Gpu::DeviceContext> context;
    std::string driver;
    // The renderer reads NV12 planes where they lie: pictures in memory are not copied.
    bool sharesNv12 = false;
    std::unique_ptr<Platform::Render::Texture> bgraTexture;
    std::unique_ptr<Platform::Render::Texture> nv12Texture;
    std::unique_ptr<VideoBackend::windows::video::GpuPresentation> gpuPresentation;
    // The converter's output is a default-usage texture: each converted picture is copied
    // here, mapped for reading and handed to the renderer's texture below.
    std::shared_ptr<Platform::Gpu::Texture2D> gpuPresentationStaging;
    std::unique_ptr<Platform::Render::Texture> gpuPresentationView;
    std::uint32_t gpuPresentationWidth = 0;
    std::uint32_t gpuPresentationHeight = 0;
    std::uint32_t gpuPresentationFormat = 0;
    std::uint64_t gpuPresentedSequence = 0;
    std::uint32_t cpuTextureKind = 0;
    std::uint32_t cpuTextureWidth = 0;
    std::uint32_t cpuTextureHeight = 0;
    std::uint64_t cpuUploadedSequence = 0;
    std::unique_ptr<Platform::Render::Texture> cursorTexture;
    std::uint32_t cursorTextureWidth = 0;
    std::uint32_t cursorTextureHeight = 0;
    std::uint32_t cursorUploadedRevision = 0;
    // The renderer cannot add premultiplied colours: the cursor is uploaded with straight
    // alpha and blended as such.
    bool cursorStraightAlpha = false;

    // The video information panel, drawn as the frame's last layer. It exists from its
    // first update while shown; hiding it keeps its title for the next show.
    struct TextLine {
        std::unique_ptr<Platform::Render::Texture> texture;
        Platform::Render::Size size;
    };
    struct VideoInfoPanel {
        bool exists = false;
        bool visible = false;
        std::wstring title;
        Platform::Render::Rect rect;
        int padding = 0;
        int lineSkip = 0;
        std::vector<std::string> lines;
        // Rendered from `renderedLines` in the font of `renderedDpi`.
        std::vector<TextLine> textures;
        std::vector<std::string> renderedLines;
        unsigned renderedDpi = 0;
    } videoInfoPanel;
    std::unique_ptr<Platform::Render::Font> videoInfoFont;
    unsigned videoInfoFontDpi = 0;
    std::unique_ptr<Platform::Render::Font> statusFont;
    unsigned statusFontDpi = 0;
    std::wstring statusRenderedText;
    TextLine statusLine;
    bool panelFontMissingLogged = false;
    bool statusFontMissingLogged = false;

    std::optional<std::chrono::steady_clock::time_point> fpsWindowStart;
    std::int32_t fpsWindowFrames = 0;
    double fpsWindowPresentMs = 0;
};

}  // namespace ShareScreen
