/*
 * Drives the keep-awake switch with a fake power API and checks the exact order of its calls and
 * the log lines that go with them. The fixture gives each test a new fake and log capture; a test
 * scripts failures in the fake's error fields before the switch they are meant for, then compares
 * what was recorded. Together the cases show that being active is a flag of its own, separate from
 * what the request holds.
 */
#include "ShareScreen/Display/StreamingKeepAwake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Support/Desktop/FakePowerRequestApi.h"
#include "Support/LogCapture.h"

namespace {

using Type = Platform::Power::PowerRequestType;
using Calls = std::vector<std::string>;

const std::string kCreate = "create Pondrell Screen is sending or receiving video";
// Only the start of the line: tests append the outcome of both sets, such as " system=YES
// display=YES", while kStopped is compared whole.
const std::string kStarted = "[Pondrell Screen][Power] streaming keep-awake started";
const std::string kStopped = "[Pondrell Screen][Power] streaming keep-awake stopped";

class StreamingKeepAwakeTest : public testing::Test {
protected:
    std::vector<std::string> PowerLines() const { return log.Matching("[Pondrell Screen][Power]"); }

    TestSupport::LogCapture log;
    // The fixture keeps its own reference, so the recorded calls can still be read after the
    // object under test is destroyed.
    std::shared_ptr<TestSupport::FakePowerRequestApi> api = std::make_shared<TestSupport::FakePowerRequestApi>();
};

TEST_F(StreamingKeepAwakeTest, SwitchingOnTwiceMakesOneRequestAndSwitchingOffReleasesIt) {
    ShareScreen::StreamingKeepAwake keepAwake(api);
    keepAwake.SetActive(true);
    keepAwake.SetActive(true);
    EXPECT_EQ(api->calls, (Calls{kCreate, "set system", "set display"}));
    EXPECT_EQ(PowerLines(), (Calls{kStarted + " system=YES display=YES"}));

    keepAwake.SetActive(false);
    keepAwake.SetActive(false);
    // The fake's list keeps growing, so the three switch-on calls come first; the release then
    // runs in reverse order of the sets.
    EXPECT_EQ(api->calls, (Calls{kCreate, "set system", "set display", "clear display", "clear system", "close"}));
    EXPECT_TRUE(api->open.empty());
    EXPECT_EQ(PowerLines(), (Calls{kStarted + " system=YES display=YES", kStopped}));
}

TEST_F(StreamingKeepAwakeTest, SwitchingOffANewObjectDoesNothing) {
    ShareScreen::StreamingKeepAwake keepAwake(api);
    keepAwake.SetActive(false);
    EXPECT_TRUE(api->calls.empty());
    EXPECT_TRUE(PowerLines().empty());
}

TEST_F(StreamingKeepAwakeTest, DestroyingAnActiveObjectClearsDisplayThenSystemThenCloses) {
    {
        ShareScreen::StreamingKeepAwake keepAwake(api);
        keepAwake.SetActive(true);
        // Dropping the switch-on calls leaves only what the destructor does at the end of this
        // scope.
        api->calls.clear();
    }
    EXPECT_EQ(api->calls, (Calls{"clear display", "clear system", "close"}));
    EXPECT_TRUE(api->open.empty());
    EXPECT_EQ(PowerLines().back(), kStopped);
}

TEST_F(StreamingKeepAwakeTest, AFailedSetIsLoggedAndTheRequestIsStillHeldUntilSwitchedOff) {
    api->setErrors[Type::SystemRequired] = 1460;
    ShareScreen::StreamingKeepAwake keepAwake(api);
    keepAwake.SetActive(true);
    EXPECT_EQ(PowerLines(), (Calls{"[Pondrell Screen][Power] PowerSetRequest system failed error=1460",
                                   kStarted + " system=NO display=YES"}));
    EXPECT_EQ(api->open.size(), 1U);

    api->clearErrors[Type::DisplayRequired] = 2;
    // Only the log is emptied; api->calls still holds the switch-on, which is why the list
    // compared below starts with kCreate.
    log.Clear();
    keepAwake.SetActive(false);
    // Only the type that was set is cleared; a failed clear still closes the request.
    EXPECT_EQ(api->calls, (Calls{kCreate, "set system", "set display", "clear display", "close"}));
    EXPECT_EQ(PowerLines(), (Calls{"[Pondrell Screen][Power] PowerClearRequest display failed error=2", kStopped}));
    EXPECT_TRUE(api->open.empty());
}

TEST_F(StreamingKeepAwakeTest, BothSetsFailingStillHoldTheRequest) {
    api->setErrors[Type::SystemRequired] = 5;
    api->setErrors[Type::DisplayRequired] = 2;
    ShareScreen::StreamingKeepAwake keepAwake(api);
    keepAwake.SetActive(true);
    // The system failure does not stop the display set from being tried, and the started line
    // still follows with both as NO.
    EXPECT_EQ(PowerLines(), (Calls{"[Pondrell Screen][Power] PowerSetRequest system failed error=5",
                                   "[Pondrell Screen][Power] PowerSetRequest display failed error=2",
                                   kStarted + " system=NO display=NO"}));
    keepAwake.SetActive(false);
    EXPECT_EQ(api->calls.back(), "close");
    EXPECT_EQ(PowerLines().back(), kStopped);
}

TEST_F(StreamingKeepAwakeTest, AfterAFailedCreateTheObjectIsActiveButHoldsNothing) {
    api->createError = 8;
    ShareScreen::StreamingKeepAwake keepAwake(api);
    keepAwake.SetActive(true);
    EXPECT_EQ(PowerLines(), (Calls{"[Pondrell Screen][Power] PowerCreateRequest failed error=8"}));

    // A create would succeed from here on, so its absence below shows that the active flag, not
    // the old error, stops the second switch-on.
    api->createError = 0;
    keepAwake.SetActive(true);   // still active: nothing
    keepAwake.SetActive(false);  // holds nothing: only the flag
    EXPECT_EQ(api->calls, (Calls{kCreate}));
    // Still just the create failure: switching off with nothing held logs no stopped line.
    EXPECT_EQ(PowerLines().size(), 1U);

    keepAwake.SetActive(true);  // a real switch-on again
    EXPECT_EQ(api->calls, (Calls{kCreate, kCreate, "set system", "set display"}));
}

}  // namespace
