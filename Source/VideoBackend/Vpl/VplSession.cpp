// One hardware HEVC session of the oneVPL dispatcher on the platform's GPU stack.
#include "VplSession.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "VplHelpers.h"
#include "VplPlatform.h"

namespace VideoBackend::windows::video {

namespace {

// Opens a session by narrowing the dispatcher's implementations with filters, checking each
// description again, and keeping the first one that yields a fully accelerated session. The
// constructor holds the setup lock throughout, from creating the loader to the final backend
// check, and the destructor takes it again for teardown. Any failure on the way surfaces as an
// exception after the session and loader are released.
constexpr mfxU32 kIntelVendorId = 0x8086;
constexpr mfxU32 kMaxImplementations = 64;

// The description's strings are fixed arrays that a dispatcher need not terminate.
template <std::size_t N>
std::string boundedText(const mfxChar (&field)[N]) {
    // strnlen stops at N, so a completely filled array yields all N characters without reading
    // past it.
    return std::string(field, strnlen(field, N));
}

bool listsHevc(const mfxImplDescription& description, bool encoder) {
    if (encoder) {
        // A nonzero count with a null table is treated as listing no codecs.
        for (mfxU16 i = 0; i < description.Enc.NumCodecs && description.Enc.Codecs != nullptr; ++i) {
            if (description.Enc.Codecs[i].CodecID == MFX_CODEC_HEVC) return true;
        }
    } else {
        for (mfxU16 i = 0; i < description.Dec.NumCodecs && description.Dec.Codecs != nullptr; ++i) {
            if (description.Dec.Codecs[i].CodecID == MFX_CODEC_HEVC) return true;
        }
    }
    return false;
}

// Repeats the three filter conditions from open and adds the HEVC check, which the filters don't
// cover, for the requested direction.
bool isUsable(const mfxImplDescription& description, bool encoder) {
    return description.VendorID == kIntelVendorId && description.Impl == MFX_IMPL_TYPE_HARDWARE &&
           description.AccelerationMode == kVplAccelerationMode && listsHevc(description, encoder);
}

bool isHardwareBackend(mfxIMPL implementation) {
    // The low byte holds the base implementation and higher bits the acceleration path. Hardware
    // through VA-API, 0x0402, is reduced to 0x02 and matches MFX_IMPL_HARDWARE.
    const mfxIMPL base = implementation & 0xFF;
    return base == MFX_IMPL_HARDWARE || base == MFX_IMPL_HARDWARE2 || base == MFX_IMPL_HARDWARE3 ||
           base == MFX_IMPL_HARDWARE4;
}

}  // namespace

VplSession::VplSession(bool encoder) {
    const std::lock_guard setup(vplSetupMutex());
    loader = library.MFXLoad();
    if (loader == nullptr) throw std::runtime_error("oneVPL loader unavailable");
    try {
        open(encoder);
    } catch (...) {
        // The destructor doesn't run when a constructor throws, so the loader and any session must
        // be released here.
        releaseLocked();
        throw;
    }
}

VplSession::~VplSession() {
    const std::lock_guard setup(vplSetupMutex());
    releaseLocked();
}

// The caller must already hold vplSetupMutex; locking it here again would deadlock. The session is
// closed before the loader it came from is unloaded, and nulling both handles makes a second call
// harmless.
void VplSession::releaseLocked() {
    if (session != nullptr) {
        library.MFXClose(session);
        session = nullptr;
    }
    if (loader != nullptr) {
        library.MFXUnload(loader);
        loader = nullptr;
    }
    implementationName.clear();
    deviceId.clear();
}

void VplSession::addFilter(const char* property, mfxU32 value) {
    // Each property gets its own config object, and the loader combines them, so an implementation
    // has to match every filter.
    mfxConfig config = library.MFXCreateConfig(loader);
    if (config == nullptr) throw std::runtime_error("oneVPL config unavailable");
    mfxVariant variant{};
    variant.Type = MFX_VARIANT_TYPE_U32;
    variant.Data.U32 = value;
    checkVplStatus(
        library.MFXSetConfigFilterProperty(config, reinterpret_cast<const mfxU8*>(property), variant),
        "oneVPL hardware filter");
}

void VplSession::open(bool encoder) {
    addFilter("mfxImplDescription.Impl", MFX_IMPL_TYPE_HARDWARE);
    addFilter("mfxImplDescription.AccelerationMode", kVplAccelerationMode);
    addFilter("mfxImplDescription.VendorID", kIntelVendorId);

    // Reported in the final error if no implementation gets as far as session creation.
    mfxStatus lastStatus = MFX_ERR_NOT_FOUND;
    for (mfxU32 index = 0; index < kMaxImplementations && session == nullptr; ++index) {
        mfxHDL handle = nullptr;
        const mfxStatus enumStatus =
            library.MFXEnumImplementations(loader, index, MFX_IMPLCAPS_IMPLDESCSTRUCTURE, &handle);
        // Not found marks the end of the list, not a failure.
        if (enumStatus == MFX_ERR_NOT_FOUND) break;
        checkVplStatus(enumStatus, "oneVPL implementation enumeration");
        if (handle == nullptr) throw std::runtime_error("oneVPL returned an empty implementation description");

        const auto* description = static_cast<const mfxImplDescription*>(handle);
        const bool usable = isUsable(*description, encoder);
        if (usable) {
            // Copied before the release below, which invalidates the description and its strings.
            // A later usable candidate overwrites them if this one gives no session.
            implementationName = boundedText(description->ImplName);
            deviceId = boundedText(description->Dev.DeviceID);
        }
        checkVplStatus(library.MFXDispReleaseImplDescription(loader, handle), "oneVPL implementation release");
        if (!usable) continue;

        mfxSession candidate = nullptr;
        // Uses the same index as the enumeration, so the session belongs to the description just
        // checked.
        lastStatus = library.MFXCreateSession(loader, index, &candidate);
        if (lastStatus >= MFX_ERR_NONE && lastStatus != MFX_WRN_PARTIAL_ACCELERATION) {
            session = candidate;
        } else if (candidate != nullptr) {
            // Partial acceleration is a warning that can still deliver a session, which must be
            // closed before trying the next index.
            library.MFXClose(candidate);
        }
    }
    if (session == nullptr) {
        throw std::runtime_error(std::string("No usable Intel D3D11 oneVPL hardware HEVC ") +
                                 (encoder ? "encoder" : "decoder") +
                                 " implementation; last session status=" + std::to_string(lastStatus));
    }

    mfxIMPL implementation = 0;
    // A throw from here on leaves the session set, and the constructor's handler closes it.
    checkVplStatus(library.MFXQueryIMPL(session, &implementation), "oneVPL backend");
    if (!isHardwareBackend(implementation)) throw std::runtime_error("oneVPL non-hardware backend rejected");
}

}  // namespace VideoBackend::windows::video
