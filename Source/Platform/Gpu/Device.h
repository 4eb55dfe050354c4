#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/Gpu/DeviceContext.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Gpu/Formats.h"
#include "Platform/Gpu/GpuResult.h"
#include "Platform/Gpu/Texture2D.h"

// A graphics device of the stand-in: the owner of textures, with an immediate context,
// an adapter, a lock for multithreaded use and (when its options allow) a video device.
// Pictures that stay on the device hold it by shared reference so it outlives every
// texture they point at. Everything is system memory; no GPU is involved.
namespace Platform::Gpu {

class VideoDevice;

inline constexpr std::uint32_t DXGI_ADAPTER_FLAG_SOFTWARE = 2;

struct AdapterDesc1 {
    std::string Description;
    std::uint32_t VendorId = 0;
    std::uint32_t DeviceId = 0;
    std::uint32_t Flags = 0;
};

class Adapter {
public:
    explicit Adapter(AdapterDesc1 desc) : desc_(std::move(desc)) {}
    HRESULT GetDesc1(AdapterDesc1* desc) const;

private:
    AdapterDesc1 desc_;
};

class Device;

// The DXGI face of a device: its way to the adapter.
class DxgiDevice {
public:
    explicit DxgiDevice(Device& device) : device_(device) {}
    HRESULT GetAdapter(std::shared_ptr<Adapter>* adapter) const;
    std::shared_ptr<Device> device() const;

private:
    Device& device_;
};

// Multithread protection: Enter/Leave take the device lock, which every context call
// takes anyway; the flag records that a user asked for it.
class Multithread {
public:
    explicit Multithread(Device& device) : device_(device) {}
    bool SetMultithreadProtected(bool on);
    bool GetMultithreadProtected() const;
    void Enter();
    void Leave();

private:
    Device& device_;
};

// Counters tests read to see what a component asked of the device.
struct DeviceCounters {
    std::atomic<std::uint64_t> texturesCreated{0};
    std::atomic<std::uint64_t> inputViewsCreated{0};
    std::atomic<std::uint64_t> outputViewsCreated{0};
    std::atomic<std::uint64_t> blits{0};
    std::atomic<std::int64_t> openMappings{0};
};

class Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    static std::shared_ptr<Device> create(const DeviceOptions& options);

    // E_INVALIDARG for what Direct3D refuses; E_NOTIMPL for more than one mip level,
    // which the stand-in does not store. `initialData` (optional) holds ArraySize slices
    // of packed rows.
    HRESULT CreateTexture2D(const Texture2DDesc& desc, const void* initialData,
                            std::shared_ptr<Texture2D>* texture);

    std::shared_ptr<DeviceContext> GetImmediateContext();
    HRESULT QueryDxgiDevice(std::shared_ptr<DxgiDevice>* dxgi);
    HRESULT QueryMultithread(std::shared_ptr<Multithread>* multithread);
    // E_NOINTERFACE when the device has no video support (a basic render adapter).
    HRESULT QueryVideoDevice(std::shared_ptr<VideoDevice>* video);

    // S_OK while healthy; after InjectRemoval, the reason given.
    HRESULT GetDeviceRemovedReason() const;
    void InjectRemoval(HRESULT reason = DXGI_ERROR_DEVICE_REMOVED);

    const DeviceOptions& options() const { return options_; }
    DeviceCounters& counters() { return counters_; }
    std::recursive_mutex& lock() { return lock_; }

protected:
    Device() = default;

private:
    friend class Multithread;
    friend class DxgiDevice;
    friend class DeviceContext;
    friend class Texture2D;
    struct Parts;
    using Storage = std::shared_ptr<std::vector<std::uint8_t>>;

    explicit Device(const DeviceOptions& options);
    // Zeroed storage of `bytes`: a kept buffer of that size when there is one.
    Storage TakeStorage(std::size_t bytes);
    // Keeps the storage of a texture that went away for the next texture of its size, so
    // a stream of equal pictures reuses memory that is already mapped.
    void KeepStorage(Storage storage);

    DeviceOptions options_{};
    std::recursive_mutex lock_;
    std::atomic<bool> multithreadProtected_{false};
    std::atomic<HRESULT> removedReason_{S_OK};
    DeviceCounters counters_;
    std::shared_ptr<Parts> parts_;
    std::mutex storageMutex_;
    std::vector<Storage> keptStorage_;  // oldest first
};

// D3D11CreateDevice on the default adapter, with the process's device options (see
// DeviceOptions.h). The context may be null when the caller does not want it.
HRESULT D3D11CreateDevice(std::uint32_t flags, std::shared_ptr<Device>* device,
                          std::shared_ptr<DeviceContext>* context);

enum D3D_FEATURE_LEVEL : std::uint32_t {
    D3D_FEATURE_LEVEL_9_3 = 0x9300,
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

// The same with the feature levels the caller can work with, best first: the device
// gets the first one, written to `chosen` when given. E_INVALIDARG for an empty list or
// an unknown level, and for a list naming 11.1 on a runtime that does not know it
// (TestHooks.h).
HRESULT D3D11CreateDevice(std::uint32_t flags, std::span<const D3D_FEATURE_LEVEL> levels,
                          std::shared_ptr<Device>* device, D3D_FEATURE_LEVEL* chosen,
                          std::shared_ptr<DeviceContext>* context);

}  // namespace Platform::Gpu
