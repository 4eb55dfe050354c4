/*
 * Holds one process-wide option set behind a mutex and hands it out by value, so a reader keeps
 * its own copy while another thread swaps the set. A scoped override swaps its options in and
 * keeps the previous ones for its destructor.
 */
#include "Platform/Gpu/DeviceOptions.h"

#include <mutex>

namespace Platform::Gpu {
namespace {

struct CurrentOptions {
    std::mutex lock;
    DeviceOptions options;
};

CurrentOptions& current() {
    static CurrentOptions instance;
    return instance;
}

DeviceOptions exchange(const DeviceOptions& options) {
    auto& slot = current();
    std::lock_guard guard(slot.lock);
    DeviceOptions previous = slot.options;
    slot.options = options;
    return previous;
}

}  // namespace

DeviceOptions DeviceOptions::gpuOnly() {
    DeviceOptions options;
    options.softwareAdapter = true;
    options.videoDevice = false;
    return options;
}

DeviceOptions DeviceOptions::forPolicy(AccelerationPolicy policy) {
    return policy == AccelerationPolicy::GpuOnly ? gpuOnly() : DeviceOptions{};
}

DeviceOptions currentDeviceOptions() {
    auto& slot = current();
    std::lock_guard guard(slot.lock);
    return slot.options;
}

ScopedDeviceOptions::ScopedDeviceOptions(const DeviceOptions& options) : previous_(exchange(options)) {}

ScopedDeviceOptions::~ScopedDeviceOptions() {
    // Puts back what was current at construction, so nested scopes must end in reverse order.
    exchange(previous_);
}

}  // namespace Platform::Gpu
