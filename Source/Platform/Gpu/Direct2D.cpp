/*
 * Draws a scaled BGRA texture into another texture on the CPU, behind calls shaped like
 * Direct2D's. Creation runs from factory to device to context, and the context then makes the
 * bitmaps and effects. A draw takes its input and scale from the effect and its destination from
 * the context's target, and runs one bicubic pass under the device lock. Failures while drawing
 * are held back until EndDraw, so callers must bracket their drawing with BeginDraw and check what
 * EndDraw returns.
 */
#include "Platform/Gpu/Direct2D.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/PixelConversion.h"

namespace Platform::Gpu {

HRESULT D2DScaleEffect::SetScale(float x, float y) {
    // Written as !(x > 0) rather than x <= 0 so that NaN is refused too. A refused call leaves the
    // earlier scale in place.
    if (!(x > 0.0f) || !(y > 0.0f) || !std::isfinite(x) || !std::isfinite(y)) {
        return E_INVALIDARG;
    }
    scaleX_ = x;
    scaleY_ = y;
    return S_OK;
}

HRESULT D2DScaleEffect::SetInterpolationMode(D2D1_SCALE_INTERPOLATION_MODE mode) {
    // The mode is checked but not stored, because DrawImage runs the bicubic filter whatever was
    // set.
    return mode == D2D1_SCALE_INTERPOLATION_MODE_HIGH_QUALITY_CUBIC ? S_OK : E_NOTIMPL;
}

HRESULT D2DScaleEffect::SetBorderMode(D2D1_BORDER_MODE mode) {
    return mode <= D2D1_BORDER_MODE_HARD ? S_OK : E_INVALIDARG;
}

HRESULT D2DScaleEffect::SetSharpness(float sharpness) {
    return sharpness >= 0.0f && sharpness <= 1.0f ? S_OK : E_INVALIDARG;
}

void D2DScaleEffect::SetInput(std::uint32_t index, std::shared_ptr<D2DBitmap> bitmap) {
    if (index == 0) {
        input_ = std::move(bitmap);
    }
}

HRESULT D2DDeviceContext::CreateBitmapFromDxgiSurface(const std::shared_ptr<Texture2D>& texture,
                                                      const D2DBitmapProperties1& properties,
                                                      std::shared_ptr<D2DBitmap>* bitmap) {
    if (bitmap == nullptr) {
        return E_POINTER;
    }
    if (!texture || texture->GetDevice() != device_ || texture->desc().Format != properties.format ||
        properties.format != DXGI_FORMAT_B8G8R8A8_UNORM || texture->desc().ArraySize != 1) {
        return E_INVALIDARG;
    }
    const std::uint32_t bind = texture->desc().BindFlags;
    // The two checks are independent: options of TARGET alone need both bind flags, while TARGET
    // with CANNOT_DRAW needs only the render target flag.
    const bool target = properties.options & D2D1_BITMAP_OPTIONS_TARGET;
    const bool drawable = !(properties.options & D2D1_BITMAP_OPTIONS_CANNOT_DRAW);
    if ((target && !(bind & D3D11_BIND_RENDER_TARGET)) || (drawable && !(bind & D3D11_BIND_SHADER_RESOURCE))) {
        return E_INVALIDARG;
    }
    *bitmap = std::make_shared<D2DBitmap>(texture, properties.options);
    return S_OK;
}

HRESULT D2DDeviceContext::CreateScaleEffect(std::shared_ptr<D2DScaleEffect>* effect) {
    if (effect == nullptr) {
        return E_POINTER;
    }
    *effect = std::make_shared<D2DScaleEffect>();
    return S_OK;
}

void D2DDeviceContext::BeginDraw() {
    drawing_ = true;
    drawResult_ = S_OK;
}

void D2DDeviceContext::DrawImage(const D2DScaleEffect& effect, float offsetX, float offsetY, const D2DRect& clip,
                                 D2D1_INTERPOLATION_MODE, D2D1_COMPOSITE_MODE) {
    if (!drawing_) {
        drawResult_ = D2DERR_WRONG_STATE;
        return;
    }
    // The first failure of a batch sticks, and later draws are skipped so they can't overwrite it.
    if (drawResult_ != S_OK) {
        return;
    }
    if (!target_ || !effect.input_ || offsetX != 0.0f || offsetY != 0.0f) {
        drawResult_ = E_INVALIDARG;
        return;
    }
    std::lock_guard guard(device_->lock());
    Texture2D& source = *effect.input_->texture();
    Texture2D& destination = *target_->texture();
    const Texture2DDesc& in = source.desc();
    // Rounds to the nearest pixel, since a float scale is rarely exact: 1920 at 2/3 comes out a
    // hair above 1280 and still gives 1280.
    const auto scaledWidth = static_cast<std::uint32_t>(std::lround(in.Width * double{effect.scaleX_}));
    const auto scaledHeight = static_cast<std::uint32_t>(std::lround(in.Height * double{effect.scaleY_}));
    const auto clipWidth = static_cast<std::uint32_t>(std::max(0.0f, clip.right - clip.left));
    const auto clipHeight = static_cast<std::uint32_t>(std::max(0.0f, clip.bottom - clip.top));
    // The scaled picture must fill exactly the clip as cut to the target. That keeps the pass from
    // writing outside the target's rows, as the converter has no clipping of its own. Scaling to
    // 1280x720 with a 1280x800 clip passes on a 1280x720 target but fails on a 1280x800 one.
    if (scaledWidth == 0 || scaledHeight == 0 || clip.left != 0.0f || clip.top != 0.0f ||
        scaledWidth != std::min(clipWidth, destination.desc().Width) ||
        scaledHeight != std::min(clipHeight, destination.desc().Height)) {
        drawResult_ = E_INVALIDARG;
        return;
    }
    const BgraView picture{source.sliceData(0), source.rowPitch(), in.Width, in.Height};
    if (!converter_.scaleBgra(picture, scaledWidth, scaledHeight, ScaleFilter::Bicubic, destination.sliceData(0),
                              destination.rowPitch())) {
        drawResult_ = E_INVALIDARG;
    }
}

HRESULT D2DDeviceContext::EndDraw() {
    // A second EndDraw without a new BeginDraw fails here instead of reporting the last batch's
    // result again.
    if (!drawing_) {
        return D2DERR_WRONG_STATE;
    }
    drawing_ = false;
    return drawResult_;
}

HRESULT D2DDevice::CreateDeviceContext(std::uint32_t options, std::shared_ptr<D2DDeviceContext>* context) {
    if (context == nullptr) {
        return E_POINTER;
    }
    if (options != 0) {
        return E_INVALIDARG;
    }
    *context = std::make_shared<D2DDeviceContext>(device_);
    return S_OK;
}

HRESULT D2DFactory::CreateDevice(const std::shared_ptr<DxgiDevice>& dxgi, std::shared_ptr<D2DDevice>* d2dDevice) {
    if (d2dDevice == nullptr) {
        return E_POINTER;
    }
    if (!dxgi) {
        return E_INVALIDARG;
    }
    *d2dDevice = std::make_shared<D2DDevice>(dxgi->device());
    return S_OK;
}

HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE type, std::shared_ptr<D2DFactory>* factory) {
    if (factory == nullptr) {
        return E_POINTER;
    }
    if (type != D2D1_FACTORY_TYPE_SINGLE_THREADED) {
        return E_INVALIDARG;
    }
    *factory = std::make_shared<D2DFactory>();
    return S_OK;
}

}  // namespace Platform::Gpu
