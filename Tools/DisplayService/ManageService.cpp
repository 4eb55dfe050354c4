/*
 * Carries out the management options by polling the service manager. ManageService opens the
 * service once; Install then checks the program's place, stops an existing service, writes it anew
 * and waits for it to run, while the other options go through StopServiceAndWait. Steps return
 * Win32 codes, and the first one that counts as a failure ends the sequence.
 */
#include "DisplayService/ManageService.h"

#include <sys/stat.h>

#include <filesystem>

namespace DisplayService {
namespace {

// 100 polls of 250 ms make the 25 s that ResultText.cpp names in its timeout texts.
constexpr int kPolls = 100;
constexpr std::chrono::milliseconds kPollInterval{250};
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kServiceAlreadyRunning = 1056;
constexpr std::uint32_t kServiceDoesNotExist = 1060;
constexpr std::uint32_t kCannotAcceptControl = 1061;
constexpr std::uint32_t kServiceNotActive = 1062;
constexpr std::uint32_t kTimeout = 1460;

bool IsLockedFolder(const std::filesystem::path& folder) {
    // lstat does not follow links, so a symbolic link fails S_ISDIR even when it leads to a locked
    // folder. A root-owned folder with mode 0755 passes, one with 0775 does not.
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Starts the service and waits until it runs.
std::uint32_t StartAndWait(IServiceManager& manager, const ManageOptions& options) {
    if (const std::uint32_t result = manager.Start(); result != 0 && result != kServiceAlreadyRunning) {
        return result;
    }
    for (int poll = 0; poll < kPolls; ++poll) {
        ServiceRunState state = ServiceRunState::Stopped;
        std::uint32_t exitCode = 0;
        if (const std::uint32_t result = manager.Query(state, exitCode); result != 0) {
            return result;
        }
        if (state == ServiceRunState::Running) {
            return 0;
        }
        // Stopped after a start means the service has already ended: its exit code 2 is returned
        // as 2, an exit code of 0 as 1062.
        if (state == ServiceRunState::Stopped) {
            return exitCode != 0 ? exitCode : kServiceNotActive;
        }
        options.sleep(kPollInterval);
    }
    return kTimeout;
}

std::uint32_t Install(IServiceManager& manager, const ManageOptions& options, bool exists) {
    // Checked before anything is stopped, so a refusal leaves a running service as it was.
    if (!IsUnderInstallPrefix(options.programPath, options.installPrefix)) {
        return kAccessDenied;
    }
    if (exists) {
        if (const std::uint32_t result = StopServiceAndWait(manager, options); result != 0) {
            return result;
        }
    }
    if (const std::uint32_t result = manager.Install(options.programPath); result != 0) {
        return result;
    }
    return StartAndWait(manager, options);
}

}  // namespace

bool IsUnderInstallPrefix(const std::string& path, const std::string& prefix) {
    // With prefix /opt/app, the path /opt/app2/x fails the slash test, and /opt/app/ is too short
    // to name a program.
    if (prefix.empty() || path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
        path[prefix.size()] != '/') {
        return false;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // For /opt/app/bin/x and prefix /opt/app this checks /opt/app/bin, then /opt/app, whose length
    // ends the walk.
    for (;; folder = folder.parent_path()) {
        if (!IsLockedFolder(folder)) {
            return false;
        }
        if (folder.string().size() <= prefix.size()) {
            return true;
        }
    }
}

std::uint32_t StopServiceAndWait(IServiceManager& manager, const ManageOptions& options) {
    for (int round = 0; round < kPolls; ++round) {
        ServiceRunState state = ServiceRunState::Stopped;
        std::uint32_t exitCode = 0;
        if (const std::uint32_t result = manager.Query(state, exitCode); result != 0) {
            return result;
        }
        if (state == ServiceRunState::Stopped) {
            return 0;
        }
        // Asked again in each round until stop-pending shows; 1062 and 1061 are not errors here,
        // as the next Query tells whether it stopped.
        if (state != ServiceRunState::StopPending) {
            const std::uint32_t result = manager.Stop();
            if (result != 0 && result != kServiceNotActive && result != kCannotAcceptControl) {
                return result;
            }
        }
        options.sleep(kPollInterval);
    }
    return kTimeout;
}

std::uint32_t ManageService(const std::string& option, IServiceManager& manager, const ManageOptions& options) {
    const std::uint32_t opened = manager.Open();
    const bool exists = opened == 0;
    if (option == "--install") {
        return Install(manager, options, exists);
    }
    // For stop and uninstall an unknown service is already in the wanted state; other open errors
    // are passed on.
    if (!exists) {
        return opened == kServiceDoesNotExist ? 0 : opened;
    }
    std::uint32_t result = StopServiceAndWait(manager, options);
    if (option == "--uninstall" && result == 0) {
        result = manager.Delete();
    }
    return result;
}

}  // namespace DisplayService
