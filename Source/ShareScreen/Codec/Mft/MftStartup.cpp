// Process-wide COM and transform start-up, and the device the transforms share.
#include <array>
#include <mutex>

#include "Platform/Com/Apartment.h"
#include "Platform/Com/MediaFoundation.h"
#include "MftPlumbing.h"

namespace ShareScreen::Mft {
namespace {

namespace Com = Platform::Com;
namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;

// The thread's own COM start: made on its first use, balanced when the thread ends.
struct ThreadComState {
    // EnsureComInitialized reads this to judge the thread, and the destructor reads it to decide
    // whether a CoUninitialize is owed.
    HRESULT result = Com::E_FAIL;

    ThreadComState() : result(Com::CoInitializeEx(nullptr, Com::COINIT_MULTITHREADED)) {}
    ~ThreadComState() {
        // CoInitializeEx must be balanced only when it succeeded, and S_FALSE counts as success.
        // After RPC_E_CHANGED_MODE an uninitialize here would release a start that another owner
        // made.
        if (Com::Succeeded(result)) {
            Com::CoUninitialize();
        }
    }
    // A copy would run CoUninitialize twice for a single start.
    ThreadComState(const ThreadComState&) = delete;
    ThreadComState& operator=(const ThreadComState&) = delete;
};

// Keeps the one-time flag beside the result it guards. Threads read the result only after
// call_once returns, so they need no further lock.
struct MediaFoundationStart {
    std::once_flag once;
    HRESULT result = Com::E_FAIL;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe.
MediaFoundationStart& ProcessStart() {
    static MediaFoundationStart start;
    return start;
}

bool FailDevice(MftD3D11Device& bundle, std::string& error, std::string text) {
    error = std::move(text);
    bundle.Reset();
    return false;
}

}  // namespace

bool EnsureComInitialized(std::string& error) {
    // The apartment record must outlive this thread's COM state, whose destructor uses it.
    (void)Com::CurrentApartmentModel();
    // The constructor runs once per thread, so later calls on that thread see the same result, a
    // failure included. RPC_E_CHANGED_MODE passes because COM is already running there under
    // another apartment model.
    thread_local ThreadComState state;
    if (Com::Succeeded(state.result) || state.result == Com::RPC_E_CHANGED_MODE) {
        return true;
    }
    error = "CoInitializeEx failed";
    return false;
}

// The start is tried once per process. A failure is remembered, and each later call reports the
// same HRESULT without trying again.
bool EnsureMediaFoundationStarted(std::string& error) {
    MediaFoundationStart& start = ProcessStart();
    // The callable must not throw: call_once would run it again on the next call.
    std::call_once(start.once, [&start]() noexcept {
        start.result = Com::MFStartup(Com::MF_VERSION, Com::MFSTARTUP_LITE);
        // Building or logging the text may throw, and an exception leaving a noexcept callable
        // ends the process. The result is already stored, so only the log line is lost.
        try {
            LogH264(Com::Failed(start.result) ? "H264 MFT MFStartup failed hr=" + FormatHresult(start.result)
                                              : std::string("H264 MFT Media Foundation started"));
        } catch (...) {
        }
    });
    if (Com::Succeeded(start.result)) {
        return true;
    }
    error = "MFStartup failed hr=" + FormatHresult(start.result);
    return false;
}

// Builds the device, its context and the DXGI manager in local variables and fills the bundle only
// after the last step that can fail. A bundle that is already complete is kept as it is.
bool CreateMftD3D11Device(MftD3D11Device& bundle, std::string& error) {
    if (bundle.Complete()) {
        return true;
    }
    constexpr std::uint32_t kFlags = Gpu::D3D11_CREATE_DEVICE_BGRA_SUPPORT | Gpu::D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
    constexpr std::array<Gpu::D3D_FEATURE_LEVEL, 5> kLevels{Gpu::D3D_FEATURE_LEVEL_11_1, Gpu::D3D_FEATURE_LEVEL_11_0,
                                                           Gpu::D3D_FEATURE_LEVEL_10_1, Gpu::D3D_FEATURE_LEVEL_10_0,
                                                           Gpu::D3D_FEATURE_LEVEL_9_3};
    std::shared_ptr<Gpu::Device> device;
    std::shared_ptr<Gpu::DeviceContext> context;
    HRESULT hr = Gpu::D3D11CreateDevice(kFlags, kLevels, &device, nullptr, &context);
    if (hr == Com::E_INVALIDARG) {
        // A runtime without 11.1 refuses the whole list; ask again without it.
        hr = Gpu::D3D11CreateDevice(kFlags, std::span(kLevels).subspan(1), &device, nullptr, &context);
    }
    if (Com::Failed(hr)) {
        return FailDevice(bundle, error, "D3D11CreateDevice failed hr=" + FormatHresult(hr));
    }
    std::shared_ptr<Gpu::Multithread> multithread;
    // Media Foundation can use the shared device from its own worker threads, so the device's
    // calls are serialised. A device without this interface is still accepted.
    if (Com::Succeeded(device->QueryMultithread(&multithread))) {
        multithread->SetMultithreadProtected(true);
    }
    std::uint32_t resetToken = 0;
    std::shared_ptr<Media::DxgiDeviceManager> manager;
    hr = Media::MFCreateDXGIDeviceManager(&resetToken, &manager);
    if (Com::Failed(hr)) {
        return FailDevice(bundle, error, "MFCreateDXGIDeviceManager failed hr=" + FormatHresult(hr));
    }
    // The token must be the one returned when this manager was created, or ResetDevice refuses the
    // device.
    hr = manager->ResetDevice(device, resetToken);
    if (Com::Failed(hr)) {
        return FailDevice(bundle, error, "DXGI device manager ResetDevice failed hr=" + FormatHresult(hr));
    }
    bundle.resetToken = resetToken;
    bundle.deviceManager = std::move(manager);
    bundle.device = std::move(device);
    bundle.context = std::move(context);
    LogH264("H264 MFT D3D11 device manager created");
    return true;
}

}  // namespace ShareScreen::Mft
