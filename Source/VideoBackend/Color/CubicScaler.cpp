// The high-quality cubic scale of BGRA textures between two fixed sizes.
#include "CubicScaler.h"

#include "CheckStep.h"

namespace VideoBackend::windows::video {

using namespace Platform::Gpu;

// Builds a fixed Direct2D pipeline once and then runs each input texture through it into a single
// output texture. The Direct2D device is created from the caller's own device, so textures are
// wrapped as bitmaps rather than passed through system memory. The output bitmap stays bound as
// the target for the object's whole life, and the scale factors are set here, so a new size needs
// a new object. Between calls the wrapper of the latest input is kept for reuse.
CubicScaler::CubicScaler(std::shared_ptr<Device> device, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                         std::uint32_t targetWidth, std::uint32_t targetHeight)
    : context_(device->GetImmediateContext()), device_(std::move(device)), sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight), targetWidth_(targetWidth), targetHeight_(targetHeight) {
    std::shared_ptr<DxgiDevice> dxgi;
    checkStep(device_->QueryDxgiDevice(&dxgi), "Get cubic DXGI device");
    checkStep(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &factory_), "Create cubic Direct2D factory");
    checkStep(factory_->CreateDevice(dxgi, &d2dDevice_), "Create cubic GPU device");
    checkStep(d2dDevice_->CreateDeviceContext(0, &d2dContext_), "Create cubic GPU context");
    // Pixel units at 96 DPI make the drawing coordinates equal texture pixels.
    d2dContext_->SetUnitMode(D2D1_UNIT_MODE_PIXELS);
    d2dContext_->SetDpi(96.0f, 96.0f);

    Texture2DDesc desc;
    desc.Width = targetWidth_;
    desc.Height = targetHeight_;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    checkStep(device_->CreateTexture2D(desc, nullptr, &output_), "Create cubic GPU output");
    D2DBitmapProperties1 targetProperties;
    targetProperties.options = D2D1_BITMAP_OPTIONS_TARGET | D2D1_BITMAP_OPTIONS_CANNOT_DRAW;
    checkStep(d2dContext_->CreateBitmapFromDxgiSurface(output_, targetProperties, &outputBitmap_),
              "Wrap cubic GPU bitmap");
    d2dContext_->SetTarget(outputBitmap_);

    checkStep(d2dContext_->CreateScaleEffect(&effect_), "Create GPU cubic scale effect");
    // The effect takes factors, not sizes: 1920 to 1280 wide gives about 0.667. A source dimension
    // of zero would divide by zero.
    checkStep(effect_->SetScale(static_cast<float>(targetWidth_) / static_cast<float>(sourceWidth_),
                                static_cast<float>(targetHeight_) / static_cast<float>(sourceHeight_)),
              "Set cubic output size");
    checkStep(effect_->SetInterpolationMode(D2D1_SCALE_INTERPOLATION_MODE_HIGH_QUALITY_CUBIC),
              "Set high quality cubic filter");
    // Hard borders keep edge pixels from blending with transparent black outside the picture.
    checkStep(effect_->SetBorderMode(D2D1_BORDER_MODE_HARD), "Clamp cubic image borders");
    checkStep(effect_->SetSharpness(0.0f), "Set cubic antialiasing");
}

CubicScaler::~CubicScaler() {
    if (d2dContext_) {
        d2dContext_->SetTarget(nullptr);
    }
}

std::shared_ptr<Texture2D> CubicScaler::scale(const std::shared_ptr<Texture2D>& input) {
    std::shared_ptr<Texture2D> drawable = input;
    inputCopied_ = !(input->desc().BindFlags & D3D11_BIND_SHADER_RESOURCE);
    if (inputCopied_) {
        // Created once from the first input that needs it and then reused. Later inputs that need
        // the copy must have the same size and format, as CopyResource does not convert or scale.
        if (!compatibleInput_) {
            Texture2DDesc desc = input->desc();
            desc.Usage = D3D11_USAGE_DEFAULT;
            desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
            desc.CPUAccessFlags = 0;
            desc.MiscFlags = 0;
            checkStep(device_->CreateTexture2D(desc, nullptr, &compatibleInput_), "Create cubic compatibility GPU input");
        }
        context_->CopyResource(compatibleInput_.get(), input.get());
        drawable = compatibleInput_;
    }
    constexpr const char* kScaleStep = "Scale Host BGRA with GPU high quality cubic";
    // Holding lastInput_ keeps the texture alive, so an equal pointer really means the same
    // texture and its wrapper can be reused.
    if (drawable != lastInput_) {
        // Both are cleared before the wrapping call; if that throws, the next call starts afresh
        // instead of drawing a stale bitmap.
        inputBitmap_.reset();
        lastInput_.reset();
        checkStep(d2dContext_->CreateBitmapFromDxgiSurface(drawable, D2DBitmapProperties1{}, &inputBitmap_), kScaleStep);
        lastInput_ = drawable;
    }
    effect_->SetInput(0, inputBitmap_);
    d2dContext_->BeginDraw();
    // The effect has already scaled the picture, so it is drawn one to one with nearest neighbour.
    // Source copy replaces the previous picture instead of blending over it.
    d2dContext_->DrawImage(*effect_, 0.0f, 0.0f,
                           D2DRect{0.0f, 0.0f, static_cast<float>(targetWidth_), static_cast<float>(targetHeight_)},
                           D2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR, D2D1_COMPOSITE_MODE_SOURCE_COPY);
    // Direct2D reports errors from the draw calls here.
    checkStep(d2dContext_->EndDraw(), kScaleStep);
    return output_;
}

}  // namespace VideoBackend::windows::video
