#pragma once

#include "Platform/Gpu/Formats.h"
#include "ChromaFormat.h"

namespace VideoBackend::windows::video {

// The packed layout that holds each chroma on the GPU and in memory: AYUV for 4:4:4,
// YUY2 for 4:2:2, NV12 for everything else.
inline Platform::Gpu::DXGI_FORMAT chromaTextureFormat(ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return Platform::Gpu::DXGI_FORMAT_AYUV;
        case ChromaFormat::Chroma422:
            return Platform::Gpu::DXGI_FORMAT_YUY2;
        default:
            return Platform::Gpu::DXGI_FORMAT_NV12;
    }
}

// The layout's name in log lines: "AYUV", "YUY2" or "NV12".
inline const char* chromaLayoutName(ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return "AYUV";
        case ChromaFormat::Chroma422:
            return "YUY2";
        default:
            return "NV12";
    }
}

}  // namespace VideoBackend::windows::video
