#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Formats.h"
#include "Platform/Gpu/GpuResult.h"
#include "Platform/Gpu/PixelConversion.h"

// The part of Direct2D a high-quality scale needs: a device context over a stand-in
// device, bitmaps wrapping its textures, and the built-in scale effect, drawn as one
// libswscale bicubic BGRA pass into the target texture. Like Direct2D it refuses to
// wrap a texture as a drawable bitmap unless the texture is bound as a shader resource,
// and a target bitmap unless it is bound as a render target.
namespace Platform::Gpu {

class Device;
class DxgiDevice;
class Texture2D;

enum D2D1_FACTORY_TYPE : std::uint32_t { D2D1_FACTORY_TYPE_SINGLE_THREADED = 0 };
enum D2D1_UNIT_MODE : std::uint32_t { D2D1_UNIT_MODE_DIPS = 0, D2D1_UNIT_MODE_PIXELS = 1 };
enum D2D1_ALPHA_MODE : std::uint32_t { D2D1_ALPHA_MODE_UNKNOWN = 0, D2D1_ALPHA_MODE_IGNORE = 3 };
inline constexpr std::uint32_t D2D1_BITMAP_OPTIONS_NONE = 0;
inline constexpr std::uint32_t D2D1_BITMAP_OPTIONS_TARGET = 1;
inline constexpr std::uint32_t D2D1_BITMAP_OPTIONS_CANNOT_DRAW = 2;
enum D2D1_SCALE_INTERPOLATION_MODE : std::uint32_t { D2D1_SCALE_INTERPOLATION_MODE_HIGH_QUALITY_CUBIC = 5 };
enum D2D1_BORDER_MODE : std::uint32_t { D2D1_BORDER_MODE_SOFT = 0, D2D1_BORDER_MODE_HARD = 1 };
enum D2D1_INTERPOLATION_MODE : std::uint32_t { D2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR = 0 };
enum D2D1_COMPOSITE_MODE : std::uint32_t { D2D1_COMPOSITE_MODE_SOURCE_COPY = 5 };

struct D2DBitmapProperties1 {
    DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM;
    D2D1_ALPHA_MODE alphaMode = D2D1_ALPHA_MODE_IGNORE;
    float dpiX = 96.0f;
    float dpiY = 96.0f;
    std::uint32_t options = D2D1_BITMAP_OPTIONS_NONE;
};

struct D2DRect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

class D2DBitmap {
public:
    D2DBitmap(std::shared_ptr<Texture2D> texture, std::uint32_t options)
        : texture_(std::move(texture)), options_(options) {}
    Texture2D* texture() const { return texture_.get(); }
    std::uint32_t options() const { return options_; }

private:
    std::shared_ptr<Texture2D> texture_;
    std::uint32_t options_;
};

class D2DScaleEffect {
public:
    HRESULT SetScale(float x, float y);
    HRESULT SetInterpolationMode(D2D1_SCALE_INTERPOLATION_MODE mode);
    HRESULT SetBorderMode(D2D1_BORDER_MODE mode);
    HRESULT SetSharpness(float sharpness);
    void SetInput(std::uint32_t index, std::shared_ptr<D2DBitmap> bitmap);

private:
    friend class D2DDeviceContext;
    float scaleX_ = 1.0f, scaleY_ = 1.0f;
    std::shared_ptr<D2DBitmap> input_;
};

class D2DDeviceContext {
public:
    explicit D2DDeviceContext(std::shared_ptr<Device> device) : device_(std::move(device)) {}

    void SetUnitMode(D2D1_UNIT_MODE mode) { unitMode_ = mode; }
    void SetDpi(float x, float y) { dpiX_ = x, dpiY_ = y; }
    HRESULT CreateBitmapFromDxgiSurface(const std::shared_ptr<Texture2D>& texture,
                                        const D2DBitmapProperties1& properties, std::shared_ptr<D2DBitmap>* bitmap);
    void SetTarget(std::shared_ptr<D2DBitmap> target) { target_ = std::move(target); }
    // Only the built-in scale effect exists here.
    HRESULT CreateScaleEffect(std::shared_ptr<D2DScaleEffect>* effect);
    void BeginDraw();
    void DrawImage(const D2DScaleEffect& effect, float offsetX, float offsetY, const D2DRect& clip,
                   D2D1_INTERPOLATION_MODE interpolation, D2D1_COMPOSITE_MODE composite);
    // The first failure since BeginDraw, else S_OK.
    HRESULT EndDraw();

private:
    std::shared_ptr<Device> device_;
    std::shared_ptr<D2DBitmap> target_;
    D2D1_UNIT_MODE unitMode_ = D2D1_UNIT_MODE_DIPS;
    float dpiX_ = 96.0f, dpiY_ = 96.0f;
    bool drawing_ = false;
    HRESULT drawResult_ = S_OK;
    SwsConverter converter_;
};

class D2DDevice {
public:
    explicit D2DDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    HRESULT CreateDeviceContext(std::uint32_t options, std::shared_ptr<D2DDeviceContext>* context);

private:
    std::shared_ptr<Device> device_;
};

class D2DFactory {
public:
    HRESULT CreateDevice(const std::shared_ptr<DxgiDevice>& dxgi, std::shared_ptr<D2DDevice>* d2dDevice);
};

HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE type, std::shared_ptr<D2DFactory>* factory);

}  // namespace Platform::Gpu
