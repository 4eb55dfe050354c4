#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace AppTest {

struct TrayMachineOptions {
    // The program's settings file, as written before it starts.
    std::string settings{};
    // More arguments for the test tray host.
    std::vector<std::string> probeArguments{};
    // More "NAME=value" entries for the program's environment.
    std::vector<std::string> programEnvironment{};
    // Folders mounted over the program's view of the machine (source, target).
    std::vector<std::pair<std::string, std::string>> bindMounts{};
    // Where the program is started from; empty: the build's.
    std::string program{};
};

// One machine in a network namespace of its own, with its own host name (`name`), X server,
// message buses and test tray host, running the real PondrellScreen; every line the
// program writes is kept.
class TrayMachine {
public:
    TrayMachine(std::string name, const TestSupport::NetNamespace& host, TrayMachineOptions options = {});
    ~TrayMachine();
    TrayMachine(const TrayMachine&) = delete;
    TrayMachine& operator=(const TrayMachine&) = delete;

    // Waits for a program line holding the text; the bound only catches one that never
    // comes (a start beside a full suite has taken over 20 s).
    bool WaitForProgram(const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool WaitForProbe(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool ProgramSaid(const std::string& text);
    // The first line the program wrote that holds the text, or empty.
    std::string ProgramLine(const std::string& text);
    std::size_t ProgramCount(const std::string& text);
    // The program's last lines about sharing, for a failure's message.
    std::string Tail(std::size_t count = 40);
    // The text of the last line the program wrote, without its time stamps.
    std::string LastLine();
    // The program's day files as they are on disk.
    std::string LogsOnDisk() const;

    // Sends a tray host command and waits for the answer line that starts with `answer`.
    bool AskProbe(const std::string& command, const std::string& answer);
    // The tray menu's entries as the tray host reads them ("depth|label|enabled|toggle|popup").
    std::vector<std::string> Layout();
    // "clicked <id>", else the tray host's last error, or empty when it did not answer. The
    // item's menu may be missing from the bus for a moment (seen under load): asked again.
    std::string Click(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The message boxes open in the program, "caption|text" each (the tray host must have
    // been started with --boxes, the program with its accessibility on). A read that failed
    // ends the list with "error <what failed>": it never reads as no box.
    std::vector<std::string> Boxes();
    // Presses the first button of each open box: "dismissed <n>", else the tray host's error,
    // or empty when it did not answer.
    std::string DismissBoxes();
    // Presses the button of that label ("Yes", "No") in each open box: "pressed <n>", else the
    // tray host's error, or empty when it did not answer.
    std::string PressInBoxes(const std::string& label);
    // The bus name under which the tray item registered, once it did.
    std::string ItemService();

    std::optional<int> WaitForExit(std::chrono::milliseconds timeout) { return program_->Wait(timeout); }
    pid_t ProgramPid() const { return program_->Pid(); }
    // Starts the program again, as a new start on the same machine does, once it has ended;
    // the lines of both runs are kept.
    void StartProgramAgain();
    // The program's settings file as it is now.
    std::string SettingsText() const;
    // A program on this machine's session bus.
    std::unique_ptr<TestSupport::ChildProcess> RunOnBus(std::vector<std::string> argv);
    // A program on this machine's screen, inside its namespace.
    std::unique_ptr<TestSupport::ChildProcess> RunOnScreen(std::vector<std::string> argv);

private:
    // The tray host's lines after a command until "end" or an error; the lines starting with
    // `prefix`, then, with `keepError`, the error line or "error no answer to <command>".
    std::vector<std::string> ProbeList(const std::string& command, const std::string& prefix, bool keepError = false);
    void StartProgram();
    // The program logs every line to its output; a pipe left unread would stop it.
    void CollectProgramLines();

    std::string name_;
    const TestSupport::NetNamespace& host_;
    TestSupport::TempFolder folder_;
    std::unique_ptr<TestSupport::XvfbServer> xvfb_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::DBusDaemon> systemBus_;
    std::unique_ptr<TestSupport::ChildProcess> probe_;
    std::vector<std::string> programArgv_;
    TestSupport::ChildOptions programOptions_;
    std::unique_ptr<TestSupport::ChildProcess> program_;
    std::vector<std::string> probeLines_;
    std::mutex mutex_;
    std::vector<std::string> programLines_;
    std::atomic<bool> stop_{false};
    std::thread collector_;
};

}  // namespace AppTest
