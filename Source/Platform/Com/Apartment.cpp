/*
 * Keeps one COM apartment state per thread: which model it entered and how many successful
 * initialisations are still open. CoInitializeEx sets or checks the model and raises the count,
 * CoUninitialize lowers it, and the two query functions read the calling thread's values. The
 * state is thread-local, so no lock is needed and no thread sees another's apartment.
 */
#include "Platform/Com/Apartment.h"

namespace Platform::Com {
namespace {

struct ThreadApartment {
    ApartmentModel model = ApartmentModel::None;
    std::uint32_t initCount = 0;
};

ThreadApartment& ThisThread() {
    thread_local ThreadApartment apartment;
    return apartment;
}

constexpr std::uint32_t kKnownFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit) {
    // The flags are checked before any state is touched: 0xC passes, while 0x10 is refused and
    // leaves the count alone.
    if (reserved != nullptr || (coInit & ~kKnownFlags) != 0) {
        return E_INVALIDARG;
    }
    // COINIT_MULTITHREADED is 0 and cannot be tested as a bit, so a missing apartment-threaded bit
    // means multithreaded.
    const ApartmentModel wanted = (coInit & COINIT_APARTMENTTHREADED) != 0 ? ApartmentModel::SingleThreaded
                                                                           : ApartmentModel::Multithreaded;
    ThreadApartment& apartment = ThisThread();
    if (apartment.model == ApartmentModel::None) {
        apartment.model = wanted;
        apartment.initCount = 1;
        return S_OK;
    }
    if (apartment.model != wanted) {
        return RPC_E_CHANGED_MODE;
    }
    ++apartment.initCount;
    return S_FALSE;
}

void CoUninitialize() {
    ThreadApartment& apartment = ThisThread();
    if (apartment.initCount == 0) {
        return;
    }
    // The model is cleared only at zero, after which the thread may enter either model.
    if (--apartment.initCount == 0) {
        apartment.model = ApartmentModel::None;
    }
}

ApartmentModel CurrentApartmentModel() {
    return ThisThread().model;
}

std::uint32_t CurrentApartmentInitCount() {
    return ThisThread().initCount;
}

}  // namespace Platform::Com
