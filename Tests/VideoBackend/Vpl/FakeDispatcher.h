#pragma once

// The fake oneVPL dispatcher copied into a private program folder, and the small helpers
// the oneVPL tests share.

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "FakeVplControl.h"
#include "Platform/Library/SharedLibrary.h"
#include "VideoBackend/Vpl/VplPlatform.h"

namespace VplTest {

namespace fs = std::filesystem;
using VideoBackend::windows::video::kVplAccelerationMode;

inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

inline fs::path makeTempFolder(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("pondrell-vpl-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

inline bool isLoaded(const fs::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

inline FakeVplImplementation intelHardware(const char* name, mfxStatus createStatus = MFX_ERR_NONE) {
    FakeVplImplementation implementation{};
    implementation.vendorId = 0x8086;
    implementation.impl = MFX_IMPL_TYPE_HARDWARE;
    implementation.accelerationMode = kVplAccelerationMode;
    implementation.encoderCodec = MFX_CODEC_HEVC;
    implementation.decoderCodec = MFX_CODEC_HEVC;
    implementation.createSessionStatus = createStatus;
    std::strncpy(implementation.implName, name, sizeof implementation.implName - 1);
    std::strncpy(implementation.deviceId, "46a6/0", sizeof implementation.deviceId - 1);
    return implementation;
}

// The fake copied into a private "program folder", loaded once more by the test to
// script it. The test's own handle is dropped before checking that nothing else holds
// the module.
class FakeDispatcher {
public:
    explicit FakeDispatcher(const std::string& name, const char* source = FAKE_VPL_PATH,
                            const char* controlSymbol = "FakeVplGetControl")
        : folder_(makeTempFolder(name)), folders_(Platform::LibraryFolders{folder_, {}}) {
        fs::copy_file(source, folder_ / "libvpl.so.2", fs::copy_options::overwrite_existing);
        handle_ = dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        auto get = reinterpret_cast<FakeVplControl* (*)()>(dlsym(handle_, controlSymbol));
        control_ = get();
        *control_ = FakeVplControl{};
        control_->failEnumerationAt = -1;
        control_->queryImpl = MFX_IMPL_HARDWARE;
    }
    ~FakeDispatcher() {
        if (handle_ != nullptr) dlclose(handle_);
        fs::remove_all(folder_);
    }

    fs::path path() const { return folder_ / "libvpl.so.2"; }
    FakeVplControl& control() { return *control_; }
    void add(const FakeVplImplementation& implementation) {
        control_->implementations[control_->implementationCount++] = implementation;
    }
    // Drops the test's reference and tells whether the program still holds the module.
    bool moduleLeftLoaded() {
        dlclose(handle_);
        handle_ = nullptr;
        return isLoaded(path());
    }

private:
    fs::path folder_;
    Platform::ScopedLibraryFolders folders_;
    void* handle_ = nullptr;
    FakeVplControl* control_ = nullptr;
};

}  // namespace VplTest
