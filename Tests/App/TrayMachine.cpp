// One machine of the program-level tests: the real PondrellScreen with its own network
// namespace, X server, buses and test tray host.
#include "TrayMachine.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Support/Desktop/DesktopSession.h"

namespace AppTest {

using TestSupport::ProgramAsanOptions;

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

// Brings up the desktop a test needs and runs two children in it: the program, whose output a
// background thread gathers, and the tray host, which the test drives by text commands. The
// constructor goes from display and buses to settings, tray host and program, each step using what
// came before. Program queries search the gathered lines under a mutex; tray host calls write a
// command and read its pipe on the caller's thread, so they must not run concurrently. A restart
// reuses the stored arguments and folders.
TrayMachine::TrayMachine(std::string name, const TestSupport::NetNamespace& host, TrayMachineOptions options)
    : name_(std::move(name)), host_(host), folder_("pondrell-mirror-" + name_) {
    xvfb_ = std::make_unique<TestSupport::XvfbServer>(1920, 1080, 24,
                                                      ChildOptions{host_.Path(), std::nullopt, {}});
    bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
    // Stands for the system bus, where logind announces a shutdown.
    std::filesystem::create_directory(folder_ / "system");
    systemBus_ = std::make_unique<TestSupport::DBusDaemon>(folder_ / "system");
    TestSupport::MakeSessionFolders(folder_.Path());
    std::filesystem::create_directories(folder_ / "config" / "PondrellScreen");
    // The temporary stream is closed at the end of this statement, so the settings are written out
    // before the program can read them.
    std::ofstream(folder_ / "config" / "PondrellScreen" / "settings.conf") << options.settings;
    std::vector<std::string> probe = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                      "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address(),
                                      ProgramAsanOptions(), TRAY_PROBE_PROGRAM};
    probe.insert(probe.end(), options.probeArguments.begin(), options.probeArguments.end());
    probe_ = std::make_unique<ChildProcess>(probe);
    // The program starts only after this, so the tray host is already up when the tray item looks
    // for one.
    if (!WaitForProbe("ready", 10s)) throw std::runtime_error("TrayProbe did not start");
    std::vector<std::string> argv =
        TestSupport::SessionEnvironment(folder_.Path(), xvfb_->DisplayName(), bus_->Address());
    argv.insert(argv.end(), {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address(), "QT_QPA_PLATFORM=xcb",
                             "PONDRELL_DEBUG_OUTPUT=1", ProgramAsanOptions()});
    // These go after the fixed entries but before /bin/sh, since what follows the shell's name is
    // its own arguments.
    argv.insert(argv.end(), options.programEnvironment.begin(), options.programEnvironment.end());
    // The shell takes the argument after the script as $0, so it runs the program path given last.
    // The redirection merges stderr into the stdout that is read, and exec replaces the shell
    // instead of leaving it as a parent.
    argv.insert(argv.end(),
                {"/bin/sh", "-c", "exec \"$0\" 2>&1",
                 options.program.empty() ? std::string(PONDRELL_SCREEN_PROGRAM) : options.program});
    programArgv_ = std::move(argv);
    programOptions_ = ChildOptions{host_.Path(), name_, std::move(options.bindMounts)};
    StartProgram();
}

void TrayMachine::StartProgram() {
    program_ = std::make_unique<ChildProcess>(programArgv_, programOptions_);
    // Cleared before the thread starts; after a restart it is still true and the new collector
    // would end at once.
    stop_ = false;
    collector_ = std::thread([this] { CollectProgramLines(); });
}

void TrayMachine::StartProgramAgain() {
    stop_ = true;
    // The collector reads through program_ without a lock, so it has to be joined before the
    // process object is released.
    if (collector_.joinable()) collector_.join();
    program_.reset();
    StartProgram();
}

std::string TrayMachine::SettingsText() const {
    std::ifstream in(folder_ / "config" / "PondrellScreen" / "settings.conf");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Destroying a joinable std::thread ends the whole test process, hence the join. The members then
// go in reverse order of declaration, the program before the tray host, buses and display it uses.
TrayMachine::~TrayMachine() {
    stop_ = true;
    if (collector_.joinable()) collector_.join();
}

// Lines gathered before the call count too, including those of an earlier run; after a restart,
// compare ProgramCount to tell a new line from an old one.
bool TrayMachine::WaitForProgram(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ProgramSaid(text)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool TrayMachine::WaitForProbe(const std::string& text, std::chrono::milliseconds timeout) {
    // Lines already read can't be read from the pipe again, so the kept ones are searched first. A
    // "registered" line that went by while waiting for "ready" is still found this way.
    for (const auto& line : probeLines_) {
        if (line.find(text) != std::string::npos) return true;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = probe_->ReadLine(200ms);
        if (!line) continue;
        probeLines_.push_back(*line);
        if (line->find(text) != std::string::npos) return true;
    }
    return false;
}

bool TrayMachine::ProgramSaid(const std::string& text) {
    return ProgramCount(text) > 0;
}

std::string TrayMachine::ProgramLine(const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(programLines_.begin(), programLines_.end(), [&text](const auto& line) {
        return line.find(text) != std::string::npos;
    });
    return found == programLines_.end() ? std::string() : *found;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t TrayMachine::ProgramCount(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(programLines_.begin(), programLines_.end(),
                      [&text](const auto& line) { return line.find(text) != std::string::npos; }));
}

std::string TrayMachine::Tail(std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> kept;
    for (const auto& line : programLines_) {
        // Filtering comes before counting, so discovery and network chatter doesn't use up the
        // requested lines.
        if (line.find("[Discovery]") == std::string::npos && line.find("[Network]") == std::string::npos) {
            kept.push_back(line);
        }
    }
    std::string text;
    // The comparison guards the unsigned subtraction: 50 kept lines and a count of 40 start at
    // index 10, while 30 kept lines start at 0 instead of wrapping round.
    for (std::size_t i = kept.size() > count ? kept.size() - count : 0; i < kept.size(); ++i)
        text += kept[i] + "\n";
    return text;
}

std::string TrayMachine::LastLine() {
    std::lock_guard lock(mutex_);
    if (programLines_.empty()) return {};
    const std::string& line = programLines_.back();
    const auto text = line.find("[Pondrell Screen]");
    // A line without the marker is returned whole, with the collector's time in front.
    return text == std::string::npos ? line : line.substr(text);
}

std::string TrayMachine::LogsOnDisk() const { return TestSupport::SessionDayLogs(folder_.Path()); }

bool TrayMachine::AskProbe(const std::string& command, const std::string& answer) {
    probe_->Write(command + "\n");
    return WaitForProbe(answer);
}

std::vector<std::string> TrayMachine::ProbeList(const std::string& command, const std::string& prefix,
                                                bool keepError) {
    std::vector<std::string> entries;
    probe_->Write(command + "\n");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = probe_->ReadLine(200ms);
        if (!line) continue;
        if (*line == "end") return entries;
        // An error ends the answer, and entries read before it are still returned. Without
        // keepError the caller can't tell a failed read from a short or empty list.
        if (line->rfind("error", 0) == 0) {
            if (keepError) entries.push_back(*line);
            return entries;
        }
        // With the prefix "entry ", the line "entry 1|Quit|1|-1|0" becomes "1|Quit|1|-1|0"; lines
        // of other kinds are dropped.
        if (line->rfind(prefix, 0) == 0) entries.push_back(line->substr(prefix.size()));
    }
    if (keepError) entries.push_back("error no answer to " + command);
    return entries;
}

std::vector<std::string> TrayMachine::Layout() {
    return ProbeList("layout", "entry ");
}

std::vector<std::string> TrayMachine::Boxes() {
    return ProbeList("boxes", "box ", true);
}

std::string TrayMachine::DismissBoxes() {
    probe_->Write("dismiss\n");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = probe_->ReadLine(200ms);
        if (line && (line->rfind("dismissed ", 0) == 0 || line->rfind("error", 0) == 0)) return *line;
    }
    return {};
}

std::string TrayMachine::PressInBoxes(const std::string& label) {
    probe_->Write("press " + label + "\n");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = probe_->ReadLine(200ms);
        if (line && (line->rfind("pressed ", 0) == 0 || line->rfind("error", 0) == 0)) return *line;
    }
    return {};
}

std::string TrayMachine::Click(const std::string& label, std::chrono::milliseconds timeout) {
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The timeout is checked only between attempts, so one begun just before it can still wait its
    // full 30 s for an answer.
    while (std::chrono::steady_clock::now() < end) {
        probe_->Write("click " + label + "\n");
        const auto asked = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < asked) {
            const auto line = probe_->ReadLine(200ms);
            if (!line) continue;
            if (line->rfind("clicked ", 0) == 0) return *line;
            if (line->rfind("error", 0) == 0) {
                answer = *line;
                // Leaves only the inner wait: after the pause the click is sent again, and this
                // error is returned if no later attempt succeeds.
                break;
            }
        }
        std::this_thread::sleep_for(500ms);
    }
    return answer;
}

std::string TrayMachine::ItemService() {
    if (!WaitForProbe("registered ")) return {};
    for (const auto& line : probeLines_) {
        // 11 is the length of "registered ", which leaves the bare bus name.
        if (line.rfind("registered ", 0) == 0) return line.substr(11);
    }
    return {};
}

std::unique_ptr<ChildProcess> TrayMachine::RunOnBus(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), ProgramAsanOptions()});
    return std::make_unique<ChildProcess>(argv);
}

std::unique_ptr<ChildProcess> TrayMachine::RunOnScreen(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + xvfb_->DisplayName(), ProgramAsanOptions()});
    return std::make_unique<ChildProcess>(argv, ChildOptions{host_.Path(), std::nullopt, {}});
}

void TrayMachine::CollectProgramLines() {
    while (!stop_) {
        // Read outside the lock, so searches aren't held up while the program is silent; the short
        // wait lets the loop notice stop_.
        const auto line = program_->ReadLine(200ms);
        if (!line) continue;
        // Steady clock milliseconds at the moment of reading, taken before the lock so that
        // waiting for it doesn't shift the time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        std::lock_guard lock(mutex_);
        programLines_.push_back(std::to_string(ms) + " " + *line);
    }
}

}  // namespace AppTest
