/*
 * Hands out the cursor's picture after a change. FillFrameInfo compares the connection's
 * cursorChanges with the count it saw last and, on a difference, reads the picture into reported_
 * and gives its size. GetFramePointerShape then copies that stored picture, so it must follow a
 * FillFrameInfo that reported one.
 */
#include "Platform/X11/CursorShapeFeed.h"

#include <cstring>

namespace Platform::X11 {

CursorShapeFeed::CursorShapeFeed(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
    connection_->SelectCursorNotifies();
    // Starts from the current count, so a cursor already on display is not reported until it
    // changes.
    changesSeen_ = connection_->counters().cursorChanges;
}

void CursorShapeFeed::FillFrameInfo(FramePointerInfo* info) {
    *info = FramePointerInfo{};
    reported_.reset();
    connection_->DrainEvents();
    const std::uint64_t changes = connection_->counters().cursorChanges;
    if (changes == changesSeen_) {
        return;
    }
    changesSeen_ = changes;
    CursorImage image;
    if (ReadCursorImage(*connection_, &image) && !image.bgra.empty()) {
        info->PointerShapeBufferSize = static_cast<std::uint32_t>(image.bgra.size());
        reported_ = std::move(image);
    }
}

Platform::Com::HRESULT CursorShapeFeed::GetFramePointerShape(std::uint32_t bufferSize, void* buffer,
                                                             std::uint32_t* required, PointerShapeInfo* info) {
    if (required == nullptr || info == nullptr) {
        return Platform::Com::E_INVALIDARG;
    }
    if (!reported_) {
        return Platform::Com::E_FAIL;
    }
    const auto size = static_cast<std::uint32_t>(reported_->bgra.size());
    *required = size;
    // The size is already in required, so a call without a buffer can learn it: a 24 x 24 cursor
    // needs 2304 bytes.
    if (bufferSize < size || buffer == nullptr) {
        return DXGI_ERROR_MORE_DATA;
    }
    std::memcpy(buffer, reported_->bgra.data(), size);
    *info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR,
             static_cast<std::uint32_t>(reported_->width),
             static_cast<std::uint32_t>(reported_->height),
             static_cast<std::uint32_t>(reported_->width) * 4,
             reported_->hotspotX,
             reported_->hotspotY};
    return Platform::Com::S_OK;
}

}  // namespace Platform::X11
