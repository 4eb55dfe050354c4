#pragma once

#include <cstdint>

#include "Platform/Com/HResult.h"

// Media Foundation start-up as one process-wide reference count. Full and lite start-ups
// share the count, so an object that starts and shuts down per instance and a component
// that starts once for the process can live side by side.
namespace Platform::Com {

inline constexpr std::uint32_t MF_VERSION = 0x20070;
inline constexpr std::uint32_t MFSTARTUP_FULL = 0x0;
inline constexpr std::uint32_t MFSTARTUP_LITE = 0x1;

// S_OK and one more reference; MF_E_BAD_STARTUP_VERSION for another version,
// E_INVALIDARG for unknown flags, or the failure a test asked for (TestHooks.h).
HRESULT MFStartup(std::uint32_t version, std::uint32_t flags = MFSTARTUP_FULL);

// Drops one reference; MF_E_SHUTDOWN when there was none to drop.
HRESULT MFShutdown();

// References currently held across the process.
std::uint64_t MediaFoundationStartupCount();

}  // namespace Platform::Com
