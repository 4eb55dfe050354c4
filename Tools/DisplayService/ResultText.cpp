// What the display service's results mean, in the words it prints.
#include "DisplayService/ResultText.h"

#include <filesystem>

#include "Common/ExitCode.h"
#include "DisplayService/UnitFile.h"

namespace DisplayService {
namespace {

// The result of a management option that found no system bus socket; ExplainInstall and
// ExplainStop hand it to WithoutSystemd.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kTimeout = 1460;

// Ends the texts for results whose cause is to be found in the service's log rather than in how
// the program was called.
std::string Journal() { return std::string("see: journalctl -u ") + kUnitName; }

// A management option where sd-bus found no system bus socket: systemd does not run here.
std::string WithoutSystemd(const std::string& option, const std::string& program) {
    // The code is fixed to 2 here, since the callers come only with that result.
    const std::string why = "systemd's system bus cannot be reached (" + Tools::Win32ErrorText(kFileNotFound) +
                            "), so no systemd runs here";
    // Only --install gets the advice to start by hand; with the other options the user needs the
    // way to end such a run.
    if (option == "--install") {
        return why + ": start the service as root with " + program + " and leave it running (Ctrl+C stops it)";
    }
    return why + ": a service started by hand stops with Ctrl+C or SIGTERM";
}

std::string ExplainRun(std::uint32_t result, const std::string& program) {
    if (result == 0) return "the service stopped";
    // The helper is named beside the program: /opt/app/bin/PondrellDisplayService gives
    // /opt/app/bin/PondrellDisplayHelper.
    const std::string helper = (std::filesystem::path(program).parent_path() / "PondrellDisplayHelper").string();
    return "the service stopped: starting the display helper " + helper + " failed with " +
           Tools::Win32ErrorText(result);
}

std::string ExplainInstall(std::uint32_t result, const std::string& program, const std::string& installPrefix) {
    switch (result) {
    case 0:
        return std::string("installed: ") + kUnitName + " is enabled and running; systemd starts it at every boot";
    // 5 can be the refusal by IsUnderInstallPrefix or an access error passed on from the manager,
    // so the text names both root and the folder.
    case kAccessDenied:
        return "refused: run --install as root, on the installed program under " + installPrefix +
               " in folders only root can change (cmake --install, run as root, puts it there)";
    case kFileNotFound:
        return WithoutSystemd("--install", program);
    // Install can also return 1460 from stopping the old service first. The 25 s are kPolls times
    // kPollInterval in ManageService.cpp and must change with them.
    case kTimeout:
        return "the service did not reach the running state within 25 s; " + Journal();
    // Also reached with the service's own exit code when it ended during the start, or with 1062
    // when that code was 0.
    default:
        return "the service did not start (" + Tools::Win32ErrorText(result) + "); " + Journal();
    }
}

std::string ExplainStop(const std::string& option, std::uint32_t result, const std::string& program) {
    switch (result) {
    // ManageService turns 1060, an unknown service, into 0, so both texts allow for a service that
    // was not installed.
    case 0:
        return option == "--stop" ? std::string("stopped: ") + kUnitName + " does not run (or is not installed)"
                                  : std::string("removed: ") + kUnitName + " is stopped and gone (or was not installed)";
    case kAccessDenied:
        return "access denied: run " + option + " as root";
    case kFileNotFound:
        return WithoutSystemd(option, program);
    case kTimeout:
        return "the service did not stop within 25 s; " + Journal();
    default:
        return "failed: " + Tools::Win32ErrorText(result) + " from systemd; " + Journal();
    }
}

}  // namespace

std::string ServiceUsage() {
    return "usage: PondrellDisplayService [--install | --stop | --uninstall | --help]\n"
           "Keeps the display helper running, which switches the virtual display on for Extend.\n"
           "  (no option)  run the service: systemd starts it so once installed; where no systemd runs,\n"
           "               start it as root and leave it running (Ctrl+C or SIGTERM stops it)\n"
           "  --install    write, enable and start the systemd unit " + std::string(kUnitName) + " (as root)\n"
           "  --stop       stop the service\n"
           "  --uninstall  stop the service and remove its unit\n";
}

std::string WrongArgumentsText() { return "expects no argument or one of --install, --stop, --uninstall, --help"; }

std::string ExplainServiceResult(const std::string& option, std::uint32_t result, const std::string& program,
                                 const std::string& installPrefix) {
    // An empty option must be caught here, or the result of the service's own run would fall
    // through to ExplainStop, which takes whatever is not --install.
    if (option.empty()) return ExplainRun(result, program);
    if (option == "--install") return ExplainInstall(result, program, installPrefix);
    return ExplainStop(option, result, program);
}

}  // namespace DisplayService
