#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/X11/ShmImage.h"

namespace TestSupport {

// `count` shared-memory pictures of the DISPLAY server, picture i drawn by draw(pixels, i)
// as packed B, G, R, X rows, for a program that puts them on the screen in turn. Empty
// when an image cannot be made.
inline std::vector<std::unique_ptr<Platform::X11::ShmImage>> PrepareScreens(
    int count, int width, int height, const std::function<void(std::uint8_t*, int)>& draw) {
    std::vector<std::unique_ptr<Platform::X11::ShmImage>> prepared;
    const std::shared_ptr<Platform::X11::Connection> painter = Platform::X11::Connection::Open();
    for (int i = 0; i < count; ++i) {
        prepared.push_back(Platform::X11::ShmImage::Create(painter, width, height));
        if (!prepared.back()) return {};
        draw(prepared.back()->Pixels(), i);
    }
    return prepared;
}

}  // namespace TestSupport
