/*
 * Drives the session table against a fake device whose prepare, enable and disable results are set
 * by each test, and checks the returned codes, the number of records left and the order of device
 * calls. An open prepares and enables the device, while close, rundown, supervision and shutdown
 * are the ways back to a switched-off device and a freed record. The tests turn on what happens
 * when a step fails or the client ends in between, since a record may have to outlive the call
 * that should have removed it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DisplayHelper/Sessions.h"
#include "FakeVddDevice.h"

namespace {

using DisplayHelper::DisplaySessionHandle;
using DisplayHelper::SessionTable;
using testing::ElementsAre;

const DisplayControl::DisplayMode kMode{1920, 1080, 60};

// A pidfd of this process: a client that keeps running.
Tools::UniqueFd OwnProcess() { return Tools::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))); }

class Sessions : public testing::Test {
protected:
    // Starts from a nonzero handle, so a refused open passes only if the table itself sets the
    // handle to 0.
    DisplaySessionHandle Open(pid_t pid = ::getpid(), std::uint32_t expected = 0) {
        DisplaySessionHandle handle = 99;
        EXPECT_EQ(table.Open(kMode, pid, OwnProcess(), handle), expected);
        EXPECT_EQ(handle == 0, expected != 0) << "a token exactly when the open worked";
        return handle;
    }

    FakeVddDevice device;
    SessionTable table{device};
};

TEST_F(Sessions, OpenPreparesAndEnablesCloseSwitchesOff) {
    DisplaySessionHandle handle = Open();
    EXPECT_TRUE(device.Enabled());
    // One session is current at a time: the second open gets 170 and, as the call list below
    // shows, never reaches the device.
    Open(::getpid(), 170);

    // Close takes the handle by reference and zeroes it on success, so each refused attempt works
    // on a copy.
    DisplaySessionHandle stranger = handle;
    EXPECT_EQ(table.Close(stranger, ::getpid() + 1), 5u) << "another process may not close it";
    DisplaySessionHandle refused = handle;
    EXPECT_EQ(table.Close(refused, 0), 5u) << "nor a refused caller";
    DisplaySessionHandle unknown = handle + 1;
    EXPECT_EQ(table.Close(unknown, ::getpid()), 5u);
    EXPECT_TRUE(device.Enabled());

    EXPECT_EQ(table.Close(handle, ::getpid()), 0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_FALSE(device.Enabled());
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_THAT(device.Calls(), ElementsAre("prepare 1920x1080@60", "enable", "disable"));
}

TEST_F(Sessions, FailedOpenSwitchesOffAndLeavesNoSession) {
    device.SetResults(1610, 0, 0);
    Open(::getpid(), 1610);
    device.SetResults(0, 21, 0);
    Open(::getpid(), 21);
    EXPECT_EQ(table.Size(), 0u);
    // A failed prepare skips the enable, but both failures still end in a disable.
    EXPECT_THAT(device.Calls(), ElementsAre("prepare 1920x1080@60", "disable", "prepare 1920x1080@60", "enable",
                                            "disable"));
    device.SetResults(0, 0, 0);
    Open();
}

TEST_F(Sessions, FailedSwitchOffKeepsTheSessionCurrentUntilSupervisionFinishesIt) {
    // Prepare fails with 1610 and the switch-off after it with 31: the caller gets the first code,
    // and the record stays and blocks the next open with 170.
    device.SetResults(1610, 0, 31);
    Open(::getpid(), 1610);
    EXPECT_EQ(table.Size(), 1u);
    Open(::getpid(), 170);
    table.Supervise();
    EXPECT_EQ(table.Size(), 1u) << "the switch-off still fails";

    device.SetResults(0, 0, 0);
    table.Supervise();
    EXPECT_EQ(table.Size(), 0u);
    Open();
}

TEST_F(Sessions, FailedCloseIsPendingAndTheRundownOrSupervisionFinishesIt) {
    DisplaySessionHandle handle = Open();
    device.SetResults(0, 0, 31);
    DisplaySessionHandle closing = handle;
    EXPECT_EQ(table.Close(closing, ::getpid()), 31u);
    EXPECT_EQ(closing, handle) << "the handle stays open";
    table.Rundown(handle);
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_TRUE(device.Enabled());

    // The client is this process and still runs, so supervision acts here on the pending
    // switch-off, not on an ended client.
    device.SetResults(0, 0, 0);
    table.Supervise();
    EXPECT_FALSE(device.Enabled());
    EXPECT_EQ(table.Size(), 0u);
}

TEST_F(Sessions, RundownSwitchesOffAndFrees) {
    const DisplaySessionHandle handle = Open();
    table.Rundown(handle);
    EXPECT_FALSE(device.Enabled());
    EXPECT_EQ(table.Size(), 0u);
    table.Rundown(handle);
    EXPECT_EQ(device.Calls().size(), 3u) << "a second rundown of the same token does nothing";
}

TEST_F(Sessions, SupervisionSwitchesOffWhenTheClientEnded) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // The pidfd is opened before the child is reaped, because until then its pid cannot pass to
    // another process.
    Tools::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(process);
    DisplaySessionHandle handle = 0;
    ASSERT_EQ(table.Open(kMode, child, std::move(process), handle), 0u);
    ::waitpid(child, nullptr, 0);

    table.Supervise();
    EXPECT_FALSE(device.Enabled());
    EXPECT_EQ(table.Size(), 1u) << "the record waits for its rundown";
    // The ended client's record no longer blocks an open, so two records exist until the rundown.
    Open();
    table.Rundown(handle);
    EXPECT_EQ(table.Size(), 1u) << "only the ended client's session was freed";
    EXPECT_TRUE(device.Enabled());
}

TEST_F(Sessions, NoDeviceCountsAsSwitchedOff) {
    const DisplaySessionHandle handle = Open();
    // A disable that answers 1168 is treated as done: the close returns 0 and frees the record.
    device.SetResults(0, 0, 1168);
    DisplaySessionHandle closing = handle;
    EXPECT_EQ(table.Close(closing, ::getpid()), 0u);
    EXPECT_EQ(table.Size(), 0u);
}

TEST_F(Sessions, ShutdownSwitchesOffEverySessionAndReportsTheLastFailure) {
    Open();
    EXPECT_EQ(table.Shutdown(), 0u);
    EXPECT_FALSE(device.Enabled());
    EXPECT_EQ(table.Size(), 0u);

    Open();
    device.SetResults(0, 0, 31);
    // Unlike a failed close, a failed shutdown drops the record and only reports the code.
    EXPECT_EQ(table.Shutdown(), 31u);
    EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
