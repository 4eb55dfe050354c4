// Reading the pointer's position and shape, from the duplicated output and the system cursor.
#include "PointerSources.h"

#include <algorithm>

#include "Platform/X11/Cursor.h"

namespace ShareScreen {

namespace {

// Turns two readings of the pointer into the fields of one capture tick: what the duplicated
// output reports with a frame, and what the system cursor says. Both paths place the pointer
// through the same position helper and set hasPosition or hasShape only for what they really read,
// so a failed or unchanged reading leaves earlier fields alone. The caller keeps the last update
// time, the last cursor serial and the shape buffer between ticks; these are what stop the same
// data from being taken twice.
void setPosition(int x, int y, bool showing, const PointerArea& area, PointerFields& tick) {
    tick.hasPosition = true;
    // A pointer outside the area still gets a position, held to the nearest edge, but counts as
    // hidden: x = -10 on a width of 1920 gives 0.0 and not visible.
    tick.visible = showing && x >= 0 && x < area.width && y >= 0 && y < area.height;
    const auto fraction = [](int value, int size) {
        return size <= 0 ? 0.0f : std::clamp(static_cast<float>(value) / static_cast<float>(size), 0.0f, 1.0f);
    };
    tick.x = fraction(x, area.width);
    tick.y = fraction(y, area.height);
}

bool mapShapeType(std::uint32_t dxgiType, std::uint32_t& type) {
    switch (dxgiType) {
        case Platform::X11::DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME:
            type = kPointerMonochrome;
            return true;
        case Platform::X11::DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
            type = kPointerColor;
            return true;
        case Platform::X11::DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR:
            type = kPointerMaskedColor;
            return true;
        default:
            return false;
    }
}

}  // namespace

void ReadDuplicationPointer(const Platform::X11::FramePointerInfo& info, Platform::X11::CursorShapeFeed& feed,
                            const PointerArea& area, std::vector<std::uint8_t>& shapeBuffer,
                            std::int64_t& lastMouseUpdateTime, PointerFields& tick) {
    // A time of 0 or the one seen last brings no new position, and hasPosition then stays as it
    // was.
    if (info.LastMouseUpdateTime != 0 && info.LastMouseUpdateTime != lastMouseUpdateTime) {
        lastMouseUpdateTime = info.LastMouseUpdateTime;
        setPosition(info.PointerX, info.PointerY, info.PointerVisible, area, tick);
    }
    // A size of 0 means no new shape came with this frame; the position taken above still stands.
    if (info.PointerShapeBufferSize < 1 || info.PointerShapeBufferSize > kMaxPointerShapeBuffer) {
        return;
    }
    shapeBuffer.resize(info.PointerShapeBufferSize);
    std::uint32_t required = 0;
    Platform::X11::PointerShapeInfo shapeInfo;
    auto hr = feed.GetFramePointerShape(static_cast<std::uint32_t>(shapeBuffer.size()), shapeBuffer.data(),
                                        &required, &shapeInfo);
    // The first size was too small: grow to the size the feed asked for and try once more. The
    // limit is checked before the resize, so a huge request allocates nothing.
    if (hr == Platform::X11::DXGI_ERROR_MORE_DATA && required <= kMaxPointerShapeBuffer) {
        shapeBuffer.resize(required);
        hr = feed.GetFramePointerShape(static_cast<std::uint32_t>(shapeBuffer.size()), shapeBuffer.data(), &required,
                                       &shapeInfo);
    }
    std::uint32_t type = 0;
    // The size test guards the copy below, which reads exactly required bytes from the buffer.
    if (Platform::Com::Failed(hr) || shapeBuffer.size() < required || !mapShapeType(shapeInfo.Type, type)) {
        return;
    }
    // The bytes are copied because the caller's buffer is reused for later shapes. Negative
    // hotspots become 0.
    tick.shape = {type,
                  shapeInfo.Width,
                  shapeInfo.Height,
                  shapeInfo.Pitch,
                  std::max(0, shapeInfo.HotSpotX),
                  std::max(0, shapeInfo.HotSpotY),
                  std::vector<std::uint8_t>(shapeBuffer.begin(), shapeBuffer.begin() + required)};
    tick.hasShape = true;
}

void TrackSystemCursor(Platform::X11::Connection& connection, const PointerArea& area,
                       unsigned long& lastCursorHandle, PointerFields& tick) {
    Platform::X11::PointerPosition position;
    if (!Platform::X11::QueryPointer(connection, &position)) {
        return;
    }
    // Desktop coordinates become relative to the output: with left at 1920, a root x of 2000 is
    // 80.
    setPosition(position.rootX - area.left, position.rootY - area.top, position.onScreen, area, tick);
    connection.SelectCursorNotifies();
    // Pending events are drained before the serial is read, so a cursor change already queued is
    // not left for a later tick.
    connection.DrainEvents();
    const unsigned long handle = connection.counters().cursorSerial;
    // Before the first change notify the serial is unknown: read the shape once to learn it.
    if ((handle != 0 && handle == lastCursorHandle) || (handle == 0 && lastCursorHandle != 0)) {
        return;
    }
    PointerShape shape;
    unsigned long serial = 0;
    if (ReadSystemCursorShape(connection, shape, serial)) {
        // Stored only after a successful read, so a failed one is tried again next time. If the
        // counter is still 0, the image's own serial is kept, which stops further reads until a
        // notify arrives.
        lastCursorHandle = handle != 0 ? handle : serial;
        tick.shape = std::move(shape);
        tick.hasShape = true;
    }
}

bool ReadSystemCursorShape(Platform::X11::Connection& connection, PointerShape& shape, unsigned long& serial) {
    Platform::X11::CursorImage image;
    if (!Platform::X11::ReadCursorImage(connection, &image)) {
        return false;
    }
    // Checked while the sizes are still signed, since a negative one would turn huge in the casts
    // below. On failure shape and serial are left untouched.
    if (image.width <= 0 || image.width > 512 || image.height <= 0 || image.height > 1024) {
        return false;
    }
    shape = {kPointerColor,
             static_cast<std::uint32_t>(image.width),
             static_cast<std::uint32_t>(image.height),
             static_cast<std::uint32_t>(image.width) * 4,
             std::max(0, image.hotspotX),
             std::max(0, image.hotspotY),
             std::move(image.bgra)};
    serial = image.serial;
    return true;
}

}  // namespace ShareScreen
