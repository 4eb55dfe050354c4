/*
 * Checks the COM apartment that CoInitializeEx and CoUninitialize keep for the calling thread: a
 * model and a count of initialisations. A successful CoInitializeEx adds one and CoUninitialize
 * takes one away; at zero the model is None again and the thread may choose either. Refused calls
 * must leave this state as it was.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Com/Apartment.h"

namespace Platform::Com {
namespace {

// Each test runs its checks on a fresh thread, so the apartment starts empty.
template <typename Body>
void onNewThread(Body body) {
    // The join ends the checks before the caller goes on, also when a body starts a further
    // thread.
    std::thread(body).join();
}

TEST(ApartmentTest, CountsInitialisationsPerThreadAndLeavesAtZero) {
    onNewThread([] {
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::None);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Asking again for the same model gives S_FALSE, but it still counts and needs its own
        // CoUninitialize.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
        EXPECT_EQ(CurrentApartmentInitCount(), 2u);

        // The other thread's apartment is its own.
        onNewThread([] { EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::None); });

        CoUninitialize();
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::Multithreaded);
        CoUninitialize();
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::None);
        CoUninitialize();  // unbalanced: no effect
        EXPECT_EQ(CurrentApartmentInitCount(), 0u);

        // After leaving, the thread may join the other model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::SingleThreaded);
        CoUninitialize();
    });
}

TEST(ApartmentTest, RefusesTheOtherModelWithoutChangingTheCount) {
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // HRESULT is signed, so the cast compares the bit pattern.
        EXPECT_EQ(static_cast<std::uint32_t>(RPC_E_CHANGED_MODE), 0x80010106u);
        EXPECT_EQ(CurrentApartmentInitCount(), 1u);
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::SingleThreaded);
        CoUninitialize();
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::None);
    });
}

TEST(ApartmentTest, RefusesReservedPointerAndUnknownFlags) {
    onNewThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::None);
    });
}

}  // namespace
}  // namespace Platform::Com
