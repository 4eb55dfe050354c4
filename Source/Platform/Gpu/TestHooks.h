#pragma once

#include "Platform/Gpu/GpuResult.h"

// Hooks for tests of code that creates devices with a feature-level list: a runtime that
// predates feature level 11.1, and a creation that fails. Production code never calls them.
namespace Platform::Gpu::TestHooks {

// While alive, a feature-level list that names 11.1 answers E_INVALIDARG.
class ScopedRuntimeWithoutLevel11_1 {
public:
    ScopedRuntimeWithoutLevel11_1();
    ~ScopedRuntimeWithoutLevel11_1();
    ScopedRuntimeWithoutLevel11_1(const ScopedRuntimeWithoutLevel11_1&) = delete;
    ScopedRuntimeWithoutLevel11_1& operator=(const ScopedRuntimeWithoutLevel11_1&) = delete;
};

// The next creation with a feature-level list, on any thread, returns `failure`.
void FailNextDeviceCreation(HRESULT failure);

}  // namespace Platform::Gpu::TestHooks
