#pragma once

#include "Platform/Com/Apartment.h"
#include "Platform/Com/HResult.h"

// Hooks for tests that need the start-up paths to fail or the thread to be in the
// apartment a UI thread would have. Production code never calls them.
namespace Platform::Com::TestHooks {

// The next MFStartup, on any thread, returns `failure` and takes no reference.
void FailNextMFStartup(HRESULT failure);

// Puts the calling thread in the single-threaded apartment for the object's life.
class ScopedSingleThreadedApartment {
public:
    ScopedSingleThreadedApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ScopedSingleThreadedApartment() {
        if (Succeeded(result_)) {
            CoUninitialize();
        }
    }
    ScopedSingleThreadedApartment(const ScopedSingleThreadedApartment&) = delete;
    ScopedSingleThreadedApartment& operator=(const ScopedSingleThreadedApartment&) = delete;

    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

}  // namespace Platform::Com::TestHooks
