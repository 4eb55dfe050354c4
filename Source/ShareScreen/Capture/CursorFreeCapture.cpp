// Pictures of one monitor without the pointer, grabbed through shared memory and damage.
#include "CursorFreeCapture.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "Logging/Logger.h"
#include "Platform/Com/HResult.h"
#include "Platform/X11/Connection.h"
#include "Platform/X11/Damage.h"
#include "Platform/X11/ShmImage.h"

namespace ShareScreen {

using Platform::Com::HRESULT;

namespace {

// Grabs one monitor's pixels from the X server into a small pool of textures, and only when damage
// was counted since the last grab. Start builds a complete State aside and installs it once
// everything in it exists; Stop drops it, and without it TryGetFrame fails. Each TryGetFrame
// drains events, compares the damage counter, checks the monitor's size, then grabs and copies
// under the device lock.
constexpr const char* kLogPrefix = "[Pondrell Screen][Capture] ";
constexpr std::size_t kPoolSize = 2;

void log(const std::string& text) {
    Logging::Log(kLogPrefix + text);
}

// The code is written in decimal, not in the hexadecimal form in which HRESULT values are usually
// listed.
void logFailure(const char* what, HRESULT hr) {
    log(std::string("cursor-free capture ") + what + " failed hr=" + std::to_string(hr));
}

// Rows of the screen (B, G, R, X) into the texture, opaque. Callers hold the device lock.
void copyOpaque(const Platform::X11::GrabbedPixels& pixels, Platform::Gpu::Texture2D& texture) {
    std::uint8_t* target = texture.sliceData(0);
    const std::uint32_t pitch = texture.rowPitch();
    const auto& desc = texture.desc();
    // When the grab fills the whole texture the black fill is skipped, since the copy below
    // overwrites every pixel. In a 1920 wide texture, a grab with offsetX 100 and width 1820
    // leaves the 100 left columns black.
    const bool covered = pixels.offsetX == 0 && pixels.offsetY == 0 &&
                         static_cast<std::uint32_t>(pixels.width) == desc.Width &&
                         static_cast<std::uint32_t>(pixels.height) == desc.Height;
    if (!covered) {
        // What lies off the screen stays opaque black.
        const std::uint32_t black = 0xFF000000u;
        for (std::uint32_t row = 0; row < desc.Height; ++row) {
            for (std::uint32_t column = 0; column < desc.Width; ++column) {
                std::memcpy(target + std::size_t{pitch} * row + column * 4u, &black, 4);
            }
        }
    }
    for (int row = 0; row < pixels.height; ++row) {
        const std::uint8_t* from = pixels.data + pixels.stride * static_cast<std::size_t>(row);
        std::uint8_t* to = target + std::size_t{pitch} * static_cast<std::size_t>(row + pixels.offsetY) +
                           static_cast<std::size_t>(pixels.offsetX) * 4u;
        for (int column = 0; column < pixels.width; ++column) {
            std::uint32_t pixel;
            std::memcpy(&pixel, from + column * 4, 4);
            // The fourth byte of a screen pixel carries no alpha, so it is forced to 255:
            // 0x00123456 becomes 0xFF123456.
            pixel |= 0xFF000000u;
            std::memcpy(to + column * 4, &pixel, 4);
        }
    }
}

}  // namespace

struct CursorFreeCapture::State {
    // The frame pool: textures used in turn, so the one handed out last stays unchanged
    // while the next is filled.
    std::shared_ptr<Platform::X11::Connection> connection;
    std::array<std::shared_ptr<Platform::Gpu::Texture2D>, kPoolSize> textures;
    std::size_t nextTexture = 0;
    std::unique_ptr<Platform::X11::ShmImage> image;
    std::unique_ptr<Platform::X11::RootDamage> damage;
    // The damage count noted just before the last grab; an equal count later means nothing new was
    // reported.
    std::uint64_t damageSeen = 0;
    // Makes the first call grab even if no damage was counted yet, when both counts could still be
    // equal.
    bool grabbed = false;
    // The session: the monitor followed.
    std::string monitorName;
    std::shared_ptr<Platform::Gpu::Texture2D> currentFrame;
    // The monitor's size at Start. The textures and the shared-memory image are made for it, so
    // another size needs a new Start.
    int width = 0;
    int height = 0;
};

CursorFreeCapture::CursorFreeCapture() = default;

CursorFreeCapture::~CursorFreeCapture() {
    Stop();
}

bool CursorFreeCapture::Start(Platform::Gpu::Device* device, const Platform::X11::MonitorHandle& monitor) {
    Stop();
    auto connection = Platform::X11::ThreadConnection();
    if (!connection || !connection->extensions().shm) {
        log("cursor-free capture requires Windows 10 2004 or later");
        return false;
    }
    // Stop has already run at the top, and the new State is still a local here, so a failed start
    // leaves the object stopped.
    auto fail = [this](HRESULT hr) {
        logFailure("start", hr);
        Stop();
        return false;
    };
    const auto found = Platform::X11::FindMonitor(*connection, monitor.name);
    if (!found) {
        // A lost connection can also make the lookup come back empty, so the logged code tells
        // that case from a name that matches no monitor.
        return fail(connection->Lost() ? Platform::Com::E_FAIL : Platform::Com::E_INVALIDARG);
    }
    if (device == nullptr) {
        return fail(Platform::Com::E_POINTER);
    }
    std::shared_ptr<Platform::Gpu::DxgiDevice> dxgi;
    if (const HRESULT hr = device->QueryDxgiDevice(&dxgi); Platform::Com::Failed(hr)) {
        return fail(hr);
    }

    auto state = std::make_unique<State>();
    state->connection = connection;
    state->monitorName = found->name;
    state->width = found->rect.width;
    state->height = found->rect.height;
    Platform::Gpu::Texture2DDesc desc;
    desc.Width = static_cast<std::uint32_t>(state->width);
    desc.Height = static_cast<std::uint32_t>(state->height);
    desc.Format = Platform::Gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = Platform::Gpu::D3D11_BIND_SHADER_RESOURCE;
    for (auto& texture : state->textures) {
        if (const HRESULT hr = device->CreateTexture2D(desc, nullptr, &texture); Platform::Com::Failed(hr)) {
            return fail(hr);
        }
    }
    state->image = Platform::X11::ShmImage::Create(connection, state->width, state->height);
    state->damage = Platform::X11::RootDamage::Create(connection);
    if (!state->image || !state->damage) {
        return fail(Platform::Com::E_FAIL);
    }
    // Shared-memory images never hold the pointer: nothing to switch off or read back.
    state_ = std::move(state);
    log("image source=WGC cursorCapture=NO cursorPackets=separate");
    return true;
}

void CursorFreeCapture::Stop() {
    state_.reset();
}

bool CursorFreeCapture::TryGetFrame(std::shared_ptr<Platform::Gpu::Texture2D>& texture, int& width, int& height) {
    texture.reset();
    if (!state_) {
        return false;
    }
    State& state = *state_;
    state.currentFrame.reset();
    auto readFailed = [] {
        logFailure("read", Platform::Com::E_FAIL);
        return false;
    };
    Platform::X11::Connection& connection = *state.connection;
    // Pending events have to be taken in first, or the comparison below would use an outdated
    // damage count.
    connection.DrainEvents();
    if (connection.Lost()) {
        return readFailed();
    }
    if (state.grabbed && connection.counters().damage == state.damageSeen) {
        return true;
    }
    // The monitor is looked up for each grab because it may have moved: the new position is used
    // directly, while a new size ends the capture until the next Start.
    const auto monitor = Platform::X11::FindMonitor(connection, state.monitorName);
    if (connection.Lost()) {
        return readFailed();
    }
    if (!monitor || monitor->rect.width != state.width || monitor->rect.height != state.height) {
        return false;
    }
    // Drawing from here on is reported again, so nothing drawn during the read is missed.
    state.damage->Subtract();
    // The count is taken before the grab. Damage counted later makes the next call grab again,
    // whereas a count taken afterwards could hide a change the picture lacks.
    state.damageSeen = connection.counters().damage;
    Platform::X11::GrabbedPixels pixels;
    if (!state.image->Grab(monitor->rect, &pixels)) {
        return readFailed();
    }
    auto& target = state.textures[state.nextTexture];
    {
        auto device = target->GetDevice();
        std::lock_guard<std::recursive_mutex> guard(device->lock());
        copyOpaque(pixels, *target);
    }
    // With two textures the index runs 0, 1, 0. It moves on only after a successful grab, so a
    // failed one leaves the turn unchanged.
    state.nextTexture = (state.nextTexture + 1) % kPoolSize;
    state.grabbed = true;
    state.currentFrame = target;
    texture = target;
    width = state.width;
    height = state.height;
    return width != 0 && height != 0;
}

}  // namespace ShareScreen
