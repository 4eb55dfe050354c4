#pragma once

#include "Platform/Com/HResult.h"

// The result codes of the graphics stand-in: the COM table plus the DXGI numbers the
// system's callers expect in step checks and logs.
namespace Platform::Gpu {

using Platform::Com::E_INVALIDARG;
using Platform::Com::E_NOINTERFACE;
using Platform::Com::E_NOTIMPL;
using Platform::Com::E_OUTOFMEMORY;
using Platform::Com::E_POINTER;
using Platform::Com::HRESULT;
using Platform::Com::MakeHResult;
using Platform::Com::S_OK;

inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = MakeHResult(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = MakeHResult(0x887A0005);
inline constexpr HRESULT DXGI_ERROR_DEVICE_HUNG = MakeHResult(0x887A0006);
inline constexpr HRESULT DXGI_ERROR_DEVICE_RESET = MakeHResult(0x887A0007);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = MakeHResult(0x887A0001);
// Direct2D: a bitmap used in a way its options forbid.
inline constexpr HRESULT D2DERR_BITMAP_BOUND_AS_TARGET = MakeHResult(0x88990025);
inline constexpr HRESULT D2DERR_WRONG_STATE = MakeHResult(0x88990001);

}  // namespace Platform::Gpu
