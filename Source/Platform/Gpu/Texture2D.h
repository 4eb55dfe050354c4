#pragma once

// A two-dimensional texture (possibly an array of slices) owned by a Platform::Gpu::Device.
// The operations come with the device implementations.
namespace Platform::Gpu {

class Texture2D {
public:
    virtual ~Texture2D() = default;

protected:
    Texture2D() = default;
    Texture2D(const Texture2D&) = default;
    Texture2D& operator=(const Texture2D&) = default;
};

}  // namespace Platform::Gpu
