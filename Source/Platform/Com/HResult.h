#pragma once

#include <cstdint>

// The result codes of the COM and Media Foundation stand-in. The numbers are the ones
// the system's callers expect, so step checks and log lines read the same everywhere.
namespace Platform::Com {

using HRESULT = std::int32_t;

constexpr HRESULT MakeHResult(std::uint32_t bits) {
    return static_cast<HRESULT>(bits);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106);
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = MakeHResult(0xC00D36E3);
inline constexpr HRESULT MF_E_SHUTDOWN = MakeHResult(0xC00D3E85);

constexpr bool Succeeded(HRESULT hr) {
    return hr >= 0;
}

constexpr bool Failed(HRESULT hr) {
    return hr < 0;
}

}  // namespace Platform::Com
