/*
 * Gathers the result codes that the media objects return into one namespace. General codes and the
 * Succeeded and Failed tests are brought in from Com by using declarations, so both namespaces
 * share one definition, while the media-specific codes are built here from their 32-bit values.
 * Each value defined here has its top bit set, which marks a failure in an HRESULT.
 */
#pragma once

#include "Platform/Com/HResult.h"

// Result codes of the Media Foundation stand-in: the numbers the system's own callers
// compare against and print, so step checks read the same as on the original platform.
namespace Platform::Media {

using Com::HRESULT;
using Com::Failed;
using Com::MakeHResult;
using Com::Succeeded;
using Com::E_FAIL;
using Com::E_INVALIDARG;
using Com::E_NOINTERFACE;
using Com::E_NOTIMPL;
using Com::E_OUTOFMEMORY;
using Com::E_POINTER;
using Com::E_UNEXPECTED;
using Com::MF_E_SHUTDOWN;
using Com::S_FALSE;
using Com::S_OK;

inline constexpr HRESULT MF_E_BUFFERTOOSMALL = MakeHResult(0xC00D36B1);
// Buffers return this for an Unlock without a matching Lock.
inline constexpr HRESULT MF_E_INVALIDREQUEST = MakeHResult(0xC00D36B2);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = MakeHResult(0xC00D36B3);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = MakeHResult(0xC00D36B4);
inline constexpr HRESULT MF_E_NOTACCEPTING = MakeHResult(0xC00D36B5);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = MakeHResult(0xC00D36B9);
inline constexpr HRESULT MF_E_INVALIDTYPE = MakeHResult(0xC00D36BD);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = MakeHResult(0xC00D36E4);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = MakeHResult(0xC00D36E5);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = MakeHResult(0xC00D36E6);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = MakeHResult(0xC00D3E80);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = MakeHResult(0xC00D6D60);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = MakeHResult(0xC00D6D61);
// Part of the normal flow of a transform although it is a failure code, so callers test for it
// before treating a result as an error.
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = MakeHResult(0xC00D6D72);
inline constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = MakeHResult(0xC00D6D76);

}  // namespace Platform::Media
