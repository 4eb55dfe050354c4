#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Com/HResult.h"
#include "Platform/X11/Connection.h"
#include "Platform/X11/Cursor.h"

// The pointer data a duplicated output reports with each frame, from XFixes: the shape's
// size when the displayed cursor changed since the last frame, and the shape itself as a
// colour shape. The position is not reported (its update time stays 0).
namespace Platform::X11 {

inline constexpr std::uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME = 1;
inline constexpr std::uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR = 2;
inline constexpr std::uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR = 4;
inline constexpr Platform::Com::HRESULT DXGI_ERROR_MORE_DATA = Platform::Com::MakeHResult(0x887A0003);

struct FramePointerInfo {
    std::int64_t LastMouseUpdateTime = 0;
    bool PointerVisible = false;
    int PointerX = 0;
    int PointerY = 0;
    std::uint32_t PointerShapeBufferSize = 0;
};

struct PointerShapeInfo {
    std::uint32_t Type = 0;
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint32_t Pitch = 0;
    int HotSpotX = 0;
    int HotSpotY = 0;
};

class CursorShapeFeed {
public:
    // Asks the server for cursor notifies on the connection.
    explicit CursorShapeFeed(std::shared_ptr<Connection> connection);

    // Drains the connection's events first.
    void FillFrameInfo(FramePointerInfo* info);
    // The shape reported by the last FillFrameInfo: DXGI_ERROR_MORE_DATA with `required`
    // set when `bufferSize` is too small; E_FAIL when none was reported.
    Platform::Com::HRESULT GetFramePointerShape(std::uint32_t bufferSize, void* buffer, std::uint32_t* required,
                                                PointerShapeInfo* info);

private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t changesSeen_ = 0;
    std::optional<CursorImage> reported_;
};

}  // namespace Platform::X11
