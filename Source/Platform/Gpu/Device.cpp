/*
 * Implements a Direct3D-style device whose textures live in system memory. Device::create puts the
 * object under a shared_ptr, and its constructor makes one Parts bundle holding the context, the
 * DXGI and video faces and the adapter. The Query methods hand out pointers into that bundle that
 * share ownership of the device, so holding a face keeps the device alive. Texture memory comes
 * from TakeStorage and can return through KeepStorage; both guard the kept buffers with
 * storageMutex_ rather than the device lock.
 */
#include "Platform/Gpu/Device.h"

#include <algorithm>
#include <cstring>

#include "Platform/Gpu/VideoProcessor.h"

namespace Platform::Gpu {

// Built while the Device constructor runs, before a shared_ptr owns the device, so
// shared_from_this cannot work yet. DxgiDevice and Multithread just store the reference; a strong
// pointer back to the device would form a cycle and keep it alive forever.
struct Device::Parts {
    explicit Parts(Device& device, const DeviceOptions& options)
        : context(device), dxgi(device), multithread(device), video(device), videoContext(device),
          adapter(std::make_shared<Adapter>(AdapterDesc1{options.adapterName, options.vendorId, 0,
                                                         options.softwareAdapter ? DXGI_ADAPTER_FLAG_SOFTWARE : 0})) {}
    DeviceContext context;
    DxgiDevice dxgi;
    Multithread multithread;
    VideoDevice video;
    VideoContext videoContext;
    std::shared_ptr<Adapter> adapter;
};

namespace {

bool isPowerOfTwo(std::uint32_t value) {
    // 64 & 63 is 0 and passes, 96 & 95 is 64 and fails; 0 needs its own test because the mask
    // alone would let it through.
    return value != 0 && (value & (value - 1)) == 0;
}

// What Direct3D refuses when a 2D texture is created.
bool validDescription(const Texture2DDesc& desc) {
    if (desc.Width == 0 || desc.Height == 0 || desc.Width > kMaxTextureSide || desc.Height > kMaxTextureSide ||
        desc.ArraySize == 0 || desc.ArraySize > kMaxArraySize || desc.SampleCount != 1 || desc.SampleQuality != 0 ||
        formatPixelBytes(desc.Format) == 0) {
        return false;
    }
    // NV12 shares a chroma sample among 2x2 pixels and YUY2 between two neighbours in a row, so an
    // odd side would leave a sample partly covered.
    if ((desc.Format == DXGI_FORMAT_NV12 && (desc.Width % 2 || desc.Height % 2)) ||
        (desc.Format == DXGI_FORMAT_YUY2 && desc.Width % 2)) {
        return false;
    }
    // A staging texture must name some CPU access and no binding; the next check bars CPU access
    // from default textures, which matches Map accepting staging ones only.
    if (desc.Usage == D3D11_USAGE_STAGING) {
        return desc.BindFlags == 0 && desc.CPUAccessFlags != 0;
    }
    if (desc.Usage != D3D11_USAGE_DEFAULT || desc.CPUAccessFlags != 0) {
        return false;
    }
    if ((desc.BindFlags & D3D11_BIND_DECODER) && !isYuvFormat(desc.Format)) {
        return false;
    }
    return true;
}

}  // namespace

HRESULT Adapter::GetDesc1(AdapterDesc1* desc) const {
    if (desc == nullptr) {
        return E_INVALIDARG;
    }
    *desc = desc_;
    return S_OK;
}

// The adapter has its own ownership count, unlike the faces, so a caller may keep it after the
// device is gone.
HRESULT DxgiDevice::GetAdapter(std::shared_ptr<Adapter>* adapter) const {
    if (adapter == nullptr || !device_.parts_) {
        return E_INVALIDARG;
    }
    *adapter = device_.parts_->adapter;
    return S_OK;
}

std::shared_ptr<Device> DxgiDevice::device() const {
    return device_.shared_from_this();
}

bool Multithread::SetMultithreadProtected(bool on) {
    // Stores the new flag and returns the previous one in a single atomic step.
    return device_.multithreadProtected_.exchange(on);
}

bool Multithread::GetMultithreadProtected() const {
    return device_.multithreadProtected_.load();
}

void Multithread::Enter() {
    // The mutex is recursive, so a thread between Enter and Leave can still make context calls
    // that lock it again. Each Enter needs its Leave on the same thread.
    device_.lock_.lock();
}

void Multithread::Leave() {
    device_.lock_.unlock();
}

Device::Device(const DeviceOptions& options)
    : options_(options), parts_(std::make_shared<Parts>(*this, options)) {
    // Alignment 1 leaves rows packed, and the replacement keeps a 0 from reaching the division in
    // CreateTexture2D.
    if (!isPowerOfTwo(options_.pitchAlignment)) {
        options_.pitchAlignment = 1;
    }
}

std::shared_ptr<Device> Device::create(const DeviceOptions& options) {
    return std::shared_ptr<Device>(new Device(options));
}

HRESULT Device::CreateTexture2D(const Texture2DDesc& desc, const void* initialData,
                                std::shared_ptr<Texture2D>* texture) {
    if (texture == nullptr || !validDescription(desc)) {
        return E_INVALIDARG;
    }
    if (desc.MipLevels != 1) {
        return E_NOTIMPL;
    }
    const std::uint64_t rowBytes = formatRowBytes(desc.Format, desc.Width);
    const std::uint64_t alignment = options_.pitchAlignment;
    // Rounds up to the next multiple: 100 row bytes at alignment 64 give (100 + 63) / 64 * 64 =
    // 128.
    const auto pitch = static_cast<std::uint32_t>((rowBytes + alignment - 1) / alignment * alignment);
    const std::uint64_t bytes = std::uint64_t{pitch} * formatRowCount(desc.Format, desc.Height) * desc.ArraySize;
    std::shared_ptr<Texture2D> made(
        new Texture2D(shared_from_this(), desc, pitch, TakeStorage(static_cast<std::size_t>(bytes))));
    if (initialData != nullptr) {
        const auto* source = static_cast<const std::uint8_t*>(initialData);
        for (std::uint32_t slice = 0; slice < desc.ArraySize; ++slice) {
            std::uint8_t* target = made->sliceData(slice);
            // The source advances by packed row bytes and runs on from slice to slice, while the
            // target steps by pitch, so the caller's data must hold no padding.
            for (std::uint32_t row = 0; row < made->rowCount(); ++row, source += rowBytes) {
                std::memcpy(target + std::uint64_t{pitch} * row, source, rowBytes);
            }
        }
    }
    counters_.texturesCreated++;
    *texture = std::move(made);
    return S_OK;
}

namespace {
// Enough for the pictures a capture, a converter and an encoder hold at once.
constexpr std::size_t kKeptStorage = 6;
}  // namespace

Device::Storage Device::TakeStorage(std::size_t bytes) {
    {
        std::lock_guard guard(storageMutex_);
        // Searches from the newest buffer back and accepts an exact size match only.
        for (auto it = keptStorage_.rbegin(); it != keptStorage_.rend(); ++it) {
            if ((*it)->size() == bytes) {
                Storage storage = std::move(*it);
                // base() of a reverse iterator lies one past the element it names, so stepping
                // once first gives the forward iterator to that same element.
                keptStorage_.erase(std::next(it).base());
                // Reused memory still holds the old picture; clearing it matches a newly made
                // vector, which starts as zeros.
                std::fill(storage->begin(), storage->end(), std::uint8_t{0});
                return storage;
            }
        }
    }
    return std::make_shared<std::vector<std::uint8_t>>(bytes);
}

void Device::KeepStorage(Storage storage) {
    // The parameter itself counts as one owner, so a caller must move its pointer in. A higher
    // count means the buffer is still shared, and keeping it would let TakeStorage clear it under
    // the other holder.
    if (!storage || storage.use_count() != 1 || storage->empty()) {
        return;
    }
    std::lock_guard guard(storageMutex_);
    // With six buffers held, the one at the front, kept longest, makes room for the new one.
    if (keptStorage_.size() == kKeptStorage) {
        keptStorage_.erase(keptStorage_.begin());
    }
    keptStorage_.push_back(std::move(storage));
}

std::shared_ptr<DeviceContext> Device::GetImmediateContext() {
    if (!parts_) {
        return nullptr;
    }
    // The aliasing constructor points at the context but counts ownership on the device. The Query
    // methods build their pointers the same way.
    return std::shared_ptr<DeviceContext>(shared_from_this(), &parts_->context);
}

HRESULT Device::QueryDxgiDevice(std::shared_ptr<DxgiDevice>* dxgi) {
    if (dxgi == nullptr) {
        return E_POINTER;
    }
    if (!parts_) {
        return E_NOINTERFACE;
    }
    *dxgi = std::shared_ptr<DxgiDevice>(shared_from_this(), &parts_->dxgi);
    return S_OK;
}

HRESULT Device::QueryMultithread(std::shared_ptr<Multithread>* multithread) {
    if (multithread == nullptr) {
        return E_POINTER;
    }
    if (!parts_) {
        return E_NOINTERFACE;
    }
    *multithread = std::shared_ptr<Multithread>(shared_from_this(), &parts_->multithread);
    return S_OK;
}

HRESULT Device::QueryVideoDevice(std::shared_ptr<VideoDevice>* video) {
    if (video == nullptr) {
        return E_POINTER;
    }
    if (!parts_ || !options_.videoDevice) {
        return E_NOINTERFACE;
    }
    *video = std::shared_ptr<VideoDevice>(shared_from_this(), &parts_->video);
    return S_OK;
}

HRESULT DeviceContext::QueryVideoContext(std::shared_ptr<VideoContext>* video) {
    if (video == nullptr) {
        return E_POINTER;
    }
    if (!device_.parts_ || !device_.options().videoDevice) {
        return E_NOINTERFACE;
    }
    *video = std::shared_ptr<VideoContext>(device_.shared_from_this(), &device_.parts_->videoContext);
    return S_OK;
}

HRESULT Device::GetDeviceRemovedReason() const {
    return removedReason_.load();
}

void Device::InjectRemoval(HRESULT reason) {
    removedReason_.store(reason);
}

HRESULT D3D11CreateDevice(std::uint32_t flags, std::shared_ptr<Device>* device,
                          std::shared_ptr<DeviceContext>* context) {
    (void)flags;  // BGRA and video support are always there when the options allow them
    if (device == nullptr) {
        return E_INVALIDARG;
    }
    *device = Device::create(currentDeviceOptions());
    if (context != nullptr) {
        *context = (*device)->GetImmediateContext();
    }
    return S_OK;
}

}  // namespace Platform::Gpu
