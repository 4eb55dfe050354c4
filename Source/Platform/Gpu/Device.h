#pragma once

// A graphics device of the GPU stand-in: the owner of textures. Pictures that stay on
// the device hold it by shared reference so it outlives every texture they point at.
// The operations come with the device implementations.
namespace Platform::Gpu {

class Device {
public:
    virtual ~Device() = default;

protected:
    Device() = default;
    Device(const Device&) = default;
    Device& operator=(const Device&) = default;
};

}  // namespace Platform::Gpu
