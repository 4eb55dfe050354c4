#pragma once

#include <cstdint>

#include "Platform/Com/HResult.h"

// A per-thread COM apartment, kept only as a model and a count: nothing here marshals
// calls. It lets code written for COM start-up keep its result handling unchanged.
namespace Platform::Com {

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr std::uint32_t COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr std::uint32_t COINIT_SPEED_OVER_MEMORY = 0x8;

enum class ApartmentModel { None, Multithreaded, SingleThreaded };

// S_OK on the thread's first initialisation, S_FALSE on a repeat with the same model
// (each success needs its own CoUninitialize), RPC_E_CHANGED_MODE when the thread is
// already in the other model, E_INVALIDARG for a non-null reserved pointer or unknown flags.
HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit);

// Balances one successful CoInitializeEx; the thread leaves its apartment at zero.
// Without a matching initialisation it does nothing.
void CoUninitialize();

ApartmentModel CurrentApartmentModel();

// Successful initialisations of the calling thread not yet balanced.
std::uint32_t CurrentApartmentInitCount();

}  // namespace Platform::Com
