#pragma once

#include <atomic>
#include <cstdint>

namespace Platform::Render {

// How far a backend's presents got; written on the render thread, read from any thread
// (tests and measurements).
struct PresentCounters {
    // Frames handed to Present.
    std::atomic<std::uint64_t> presented{0};
    // The number of the newest of them whose picture reached the window system.
    std::atomic<std::uint64_t> shown{0};
    // The most shared-memory puts that were in flight at once (0 without shared memory).
    std::atomic<std::uint64_t> mostPutsInFlight{0};
};

}  // namespace Platform::Render
