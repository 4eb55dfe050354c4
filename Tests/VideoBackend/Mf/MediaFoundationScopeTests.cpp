// Tests of the COM and Media Foundation start-up scope.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Com/Apartment.h"
#include "Platform/Com/MediaFoundation.h"
#include "Platform/Com/TestHooks.h"
#include "VideoBackend/Mf/MediaFoundationScope.h"

namespace VideoBackend::windows::video {
namespace {

using namespace Platform::Com;

// Runs the body on a fresh thread, whose apartment starts empty.
template <typename Body>
void onNewThread(Body body) {
    // Joining before the return lets the body capture the caller's locals by reference, as the
    // startup-failure table does. An ASSERT that fails inside the body leaves only the body, and
    // the test goes on after the join.
    std::thread(body).join();
}

// The scope is destroyed before either string is returned, so the caller can compare apartment and
// startup counts straight away. Only std::runtime_error is caught; another exception type would
// escape.
std::string failureText(bool tolerateChangedMode) {
    try {
        MediaFoundationScope scope(tolerateChangedMode);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no failure";
}

TEST(MediaFoundationScopeTest, MultithreadedThreadHoldsComAndOneStartup) {
    onNewThread([] {
        // The checks compare with this baseline instead of zero, so they hold whatever count the
        // process already has.
        const std::uint64_t before = MediaFoundationStartupCount();
        {
            MediaFoundationScope scope(false);
            EXPECT_TRUE(scope.comInitialized);
            EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::Multithreaded);
            EXPECT_EQ(MediaFoundationStartupCount(), before + 1);
        }
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::None);
        EXPECT_EQ(MediaFoundationStartupCount(), before);

        // A thread already in the multithreaded apartment gets S_FALSE, which still
        // needs its own CoUninitialize.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            MediaFoundationScope scope(false);
            EXPECT_TRUE(scope.comInitialized);
            // One initialisation comes from the test and one from the scope. After the scope it
            // must fall to 1, which shows that the scope released its own and not the caller's.
            EXPECT_EQ(CurrentApartmentInitCount(), 2u);
        }
        EXPECT_EQ(CurrentApartmentInitCount(), 1u);
        CoUninitialize();
    });
}

TEST(MediaFoundationScopeTest, SingleThreadedThreadIsToleratedOnlyWhenAsked) {
    onNewThread([] {
        // Declared first so that the apartment outlives the scopes below, which must find it
        // already single-threaded.
        TestHooks::ScopedSingleThreadedApartment sta;
        ASSERT_EQ(sta.result(), S_OK);
        const std::uint64_t before = MediaFoundationStartupCount();
        {
            MediaFoundationScope scope(true);
            EXPECT_FALSE(scope.comInitialized);
            EXPECT_EQ(MediaFoundationStartupCount(), before + 1);
        }
        // Not uninitialised: the thread keeps the apartment it had.
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::SingleThreaded);
        EXPECT_EQ(CurrentApartmentInitCount(), 1u);
        EXPECT_EQ(MediaFoundationStartupCount(), before);

        // Without tolerance the HRESULT for a changed apartment mode becomes an exception. The
        // checks after it show that a constructor which throws here has neither started Media
        // Foundation nor touched the thread's apartment.
        EXPECT_EQ(failureText(false), "Initialize video worker COM failed (0x80010106)");
        EXPECT_EQ(CurrentApartmentModel(), ApartmentModel::SingleThreaded);
        EXPECT_EQ(CurrentApartmentInitCount(), 1u);
        EXPECT_EQ(MediaFoundationStartupCount(), before);
    });
}

TEST(MediaFoundationScopeTest, StartupFailureLeavesTheApartmentAsBefore) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> apartmentBefore;  // CoInit flags, or none
        bool tolerateChangedMode;
        ApartmentModel modelAfter;
        std::uint32_t initCountAfter;
    };
    const Case cases[] = {
        {"no apartment", std::nullopt, false, ApartmentModel::None, 0},
        {"multithreaded", COINIT_MULTITHREADED, false, ApartmentModel::Multithreaded, 1},
        {"single-threaded, tolerated", COINIT_APARTMENTTHREADED, true, ApartmentModel::SingleThreaded, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onNewThread([&c] {
            // With no flags the thread stays outside COM, so the scope's own initialisation is the
            // one that has to be rolled back.
            if (c.apartmentBefore) {
                ASSERT_TRUE(Succeeded(CoInitializeEx(nullptr, *c.apartmentBefore)));
            }
            const std::uint64_t before = MediaFoundationStartupCount();
            // The failure hits the second step, after COM has been entered or its changed mode
            // tolerated. The constructor throws, so the scope's destructor never runs and the COM
            // step must be undone on the way out.
            TestHooks::FailNextMFStartup(E_OUTOFMEMORY);
            EXPECT_EQ(failureText(c.tolerateChangedMode), "Start Media Foundation failed (0x8007000e)");
            EXPECT_EQ(CurrentApartmentModel(), c.modelAfter);
            EXPECT_EQ(CurrentApartmentInitCount(), c.initCountAfter);
            EXPECT_EQ(MediaFoundationStartupCount(), before);
            // Balances the test's own CoInitializeEx, and only where that was called.
            if (c.apartmentBefore) {
                CoUninitialize();
            }
        });
    }
}

TEST(MediaFoundationScopeTest, ScopesOnManyThreadsBalanceTheStartupCount) {
    const std::uint64_t before = MediaFoundationStartupCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // Half the threads run in the single-threaded apartment and are tolerated.
            std::optional<TestHooks::ScopedSingleThreadedApartment> sta;
            if (t % 2 == 1) {
                sta.emplace();
            }
            for (int i = 0; i < 200; ++i) {
                MediaFoundationScope outer(true);
                MediaFoundationScope inner(true);
                // This thread alone holds two startups here, while the other seven may add theirs
                // at any moment, so only a lower bound can be checked.
                EXPECT_GE(MediaFoundationStartupCount(), 2u);
            }
        });
    }
    // The final count is meaningful only once every thread has closed its scopes: 8 threads x 200
    // rounds x 2 scopes make 3200 startups to balance.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(MediaFoundationStartupCount(), before);
}

}  // namespace
}  // namespace VideoBackend::windows::video
