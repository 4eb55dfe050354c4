/*
 * Creates a device from a list of feature levels, after giving test hooks a chance to make
 * creation fail. The hooks share one mutex-guarded state: a count of active scopes that imitate a
 * runtime without level 11.1, and a failure to be returned once. The device itself comes from the
 * overload that takes no levels.
 */
#include <algorithm>
#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/TestHooks.h"

namespace Platform::Gpu {
namespace {

struct CreationHooks {
    std::mutex lock;
    int runtimesWithoutLevel11_1 = 0;
    HRESULT nextFailure = S_OK;
};

CreationHooks& hooks() {
    static CreationHooks instance;
    return instance;
}

bool knownLevel(D3D_FEATURE_LEVEL level) {
    switch (level) {
    case D3D_FEATURE_LEVEL_9_3:
    case D3D_FEATURE_LEVEL_10_0:
    case D3D_FEATURE_LEVEL_10_1:
    case D3D_FEATURE_LEVEL_11_0:
    case D3D_FEATURE_LEVEL_11_1:
        return true;
    }
    return false;
}

}  // namespace

HRESULT D3D11CreateDevice(std::uint32_t flags, std::span<const D3D_FEATURE_LEVEL> levels,
                          std::shared_ptr<Device>* device, D3D_FEATURE_LEVEL* chosen,
                          std::shared_ptr<DeviceContext>* context) {
    if (device == nullptr || levels.empty() || !std::all_of(levels.begin(), levels.end(), knownLevel)) {
        return E_INVALIDARG;
    }
    {
        CreationHooks& slot = hooks();
        std::lock_guard guard(slot.lock);
        // Only negative codes count as failures. Clearing the code before returning limits it to
        // one call, so a retry goes through.
        if (slot.nextFailure < 0) {
            const HRESULT failure = slot.nextFailure;
            slot.nextFailure = S_OK;
            return failure;
        }
        // One mention of 11.1 rejects the whole list, even if lower levels follow, so a caller has
        // to retry without it.
        if (slot.runtimesWithoutLevel11_1 > 0 &&
            std::find(levels.begin(), levels.end(), D3D_FEATURE_LEVEL_11_1) != levels.end()) {
            return E_INVALIDARG;
        }
    }
    const HRESULT hr = D3D11CreateDevice(flags, device, context);
    if (hr >= 0 && chosen != nullptr) {
        *chosen = levels.front();
    }
    return hr;
}

namespace TestHooks {

ScopedRuntimeWithoutLevel11_1::ScopedRuntimeWithoutLevel11_1() {
    std::lock_guard guard(hooks().lock);
    // A count rather than a flag, so overlapping scopes may end in any order.
    ++hooks().runtimesWithoutLevel11_1;
}

ScopedRuntimeWithoutLevel11_1::~ScopedRuntimeWithoutLevel11_1() {
    std::lock_guard guard(hooks().lock);
    --hooks().runtimesWithoutLevel11_1;
}

void FailNextDeviceCreation(HRESULT failure) {
    std::lock_guard guard(hooks().lock);
    hooks().nextFailure = failure;
}

}  // namespace TestHooks
}  // namespace Platform::Gpu
