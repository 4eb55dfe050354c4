// Small shared pieces of the transform plumbing: device reset, timing, texts for results and names.
#include <cstdio>
#include <thread>

#include "Platform/Media/Objects/Utf16.h"
#include "MftPlumbing.h"

namespace ShareScreen::Mft {

namespace Media = Platform::Media;

// Empties this object before anything is released, then lets go of the context, the device and the
// manager in that fixed order, whatever order the members are declared in.
void MftD3D11Device::Reset() {
    MftD3D11Device old = std::move(*this);
    *this = MftD3D11Device{};
    old.context.reset();
    old.device.reset();
    old.deviceManager.reset();
}

// A caller's own function replaces the real wait, so a test clock can advance without real time
// passing.
void MftTiming::Sleep() const {
    if (sleepOneMillisecond) {
        sleepOneMillisecond();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string FormatHresult(HRESULT hr) {
    // The text takes 10 characters and a terminator. The cast to unsigned prints a failure, which
    // is negative, as 0x80004005 for example.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string SubtypeName(const Media::Guid& subtype) {
    if (subtype == Media::MFVideoFormat_NV12) {
        return "NV12";
    }
    if (subtype == Media::MFVideoFormat_H264) {
        return "H264";
    }
    if (subtype == Media::MFVideoFormat_H264_ES) {
        return "H264_ES";
    }
    return "Unknown";
}

// An empty string covers a null object, a missing name and a name that does not convert to UTF-8.
std::string ActivateFriendlyName(const std::shared_ptr<Media::Activate>& activate) {
    if (!activate) {
        return {};
    }
    std::u16string wide;
    if (Media::Failed(activate->GetString(Media::MFT_FRIENDLY_NAME_Attribute, &wide))) {
        return {};
    }
    return Media::Utf16ToUtf8(wide).value_or(std::string{});
}

}  // namespace ShareScreen::Mft
