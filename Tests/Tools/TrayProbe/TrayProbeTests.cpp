// The test tray host against peers on a private bus that take its calls and never answer:
// every mode ends its wait, names the call that got no answer and goes on.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildProcess;

// A connection to the bus that owns a name and never reads what comes to it, so every call
// to it waits for an answer that never comes.
class SilentPeer {
public:
    SilentPeer(const std::string& address, const std::string& name) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_request_name(bus_, name.c_str(), 0) < 0) {
            throw std::runtime_error("SilentPeer: cannot own " + name);
        }
    }
    ~SilentPeer() { sd_bus_flush_close_unref(bus_); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    // Announces a new icon, as a tray item does.
    void AnnounceNewIcon() {
        ASSERT_GE(sd_bus_emit_signal(bus_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewIcon", ""), 0);
        ASSERT_GE(sd_bus_flush(bus_), 0);
    }

private:
    sd_bus* bus_ = nullptr;
};

class TrayProbeTest : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> Probe(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), TRAY_PROBE_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(argv);
    }

    // Every line up to and including the first that starts with `prefix`.
    static std::vector<std::string> LinesUntil(ChildProcess& probe, const std::string& prefix) {
        std::vector<std::string> lines;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = probe.ReadLine(200ms);
            if (!line) continue;
            lines.push_back(*line);
            if (line->rfind(prefix, 0) == 0) break;
        }
        return lines;
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    const TestSupport::TempFolder folder_{"pondrell-tray-probe"};
    const TestSupport::DBusDaemon bus_{folder_.Path()};
};

constexpr char kNoReply[] = "org.freedesktop.DBus.Error.NoReply";

// The one-shot modes: the pinger with its stop already asked (it still makes one call and
// sums up), and the item list.
TEST_F(TrayProbeTest, OneShotModesNameTheCallThatGotNoAnswerAndSayWhatTheyHave) {
    struct Case {
        std::string peerName;
        std::vector<std::string> arguments;
        std::string failedCall;  // the start of the error line
        std::string last;        // the start of the last line
    };
    const Case cases[] = {
        {"org.example.SilentItem",
         {"--ping", "org.example.SilentItem", "3600"},
         "error Get on org.example.SilentItem /StatusNotifierItem failed: ",
         "ping calls 1 "},
        {"org.kde.StatusNotifierWatcher",
         {"--items"},
         "error Get on org.kde.StatusNotifierWatcher /StatusNotifierWatcher failed: ",
         "error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        SilentPeer peer(bus_.Address(), c.peerName);
        auto probe = Probe(c.arguments);
        probe->Write("stop\n");
        const auto lines = LinesUntil(*probe, c.last == "error " ? "error" : c.last);
        ASSERT_FALSE(lines.empty());
        std::optional<std::string> failure;
        for (const auto& line : lines) {
            if (line.rfind("error", 0) == 0) failure = line;
        }
        ASSERT_TRUE(failure) << Joined(lines);
        EXPECT_EQ(failure->rfind(c.failedCall, 0), 0u) << *failure;
        EXPECT_NE(failure->find(kNoReply), std::string::npos) << *failure;
        EXPECT_EQ(lines.back().rfind(c.last, 0), 0u) << Joined(lines);
        if (c.last == "ping calls 1 ") {
            EXPECT_NE(lines.back().find(" failed 1"), std::string::npos) << lines.back();
        }
        EXPECT_EQ(probe->Wait(20s), 1);
    }
}

// The host that reads an item's menu at each new icon and answers nothing meanwhile still
// gives that read up, counts it as failed with the call named, and answers again.
TEST_F(TrayProbeTest, AHostHoldingForAMenuReadThatGetsNoAnswerGoesOnAndNamesIt) {
    auto probe = Probe({"--layout-on-change"});
    ASSERT_EQ(LinesUntil(*probe, "ready").back(), "ready");
    SilentPeer item(bus_.Address(), "org.example.SilentItem");
    item.AnnounceNewIcon();
    // Printed once the read that the new icon started is through.
    ASSERT_EQ(LinesUntil(*probe, "newicon").back(), "newicon");
    probe->Write("layouts\n");
    const std::string layouts = LinesUntil(*probe, "layouts").back();
    EXPECT_EQ(layouts.rfind("layouts 1 failed 1 max-ms ", 0), 0u) << layouts;
    EXPECT_NE(layouts.find(" first-failure Get on "), std::string::npos) << layouts;
    EXPECT_NE(layouts.find("/StatusNotifierItem failed: " + std::string(kNoReply)), std::string::npos) << layouts;
    probe->CloseInput();
    EXPECT_EQ(probe->Wait(20s), 0);
}

}  // namespace
