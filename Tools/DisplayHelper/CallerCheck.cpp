/*
 * Decides whether the process at the other end of a local connection is an accepted caller, by its
 * uid, the path of its executable, and that file's owner and mode. VerifyCaller takes the kernel's
 * credentials, then a pidfd, then looks the pid up in /proc, and last confirms that the process
 * behind the pidfd still runs. The order matters: a pid can be reused only after its process has
 * ended, so a process still running at the end is the one /proc described.
 */
#include "DisplayHelper/CallerCheck.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "Common/LocalSocket.h"

namespace DisplayHelper {
namespace {

// SO_PEERPIDFD: the kernel has it (6.5 and later), Debian 12's headers do not.
constexpr int kSoPeerPidFd = 77;

// A pidfd of the peer. Without SO_PEERPIDFD the pid from SO_PEERCRED is opened, and it
// names the peer only while the peer still holds its end of the connection.
Tools::UniqueFd PeerPidFd(int connection, pid_t pid) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(connection, SOL_SOCKET, kSoPeerPidFd, &pidfd, &size) == 0 && size == sizeof pidfd &&
        pidfd >= 0) {
        return Tools::UniqueFd(pidfd);
    }
    // The open comes before the hang-up test; the other way round, the peer could exit and its pid
    // be reused between the two.
    Tools::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd entry{connection, POLLRDHUP, 0};
    if (!fd || (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)) {
        return {};
    }
    return fd;
}

// A pidfd polls readable once its process has ended, so 0 means it still runs; a poll error counts
// as not running.
bool ProcessRuns(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// The target of /proc/<pid>/exe; a deleted executable reads "<path> (deleted)" and so
// never equals a path.
std::string ExecutableOf(pid_t pid) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // A result that fills the buffer may be a cut-off path, so it is treated like a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return {};
    }
    return std::string(target, static_cast<std::size_t>(length));
}

// The whole text must be a decimal number: "1000x" stops short of the end and 4294967296 exceeds
// UINT_MAX. Both leave out unchanged, so ReadLoginDefs keeps the value it had.
bool ReadUid(const std::string& text, uid_t& out) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > UINT_MAX) {
        return false;
    }
    out = static_cast<uid_t>(value);
    return true;
}

}  // namespace

UidRange ReadLoginDefs(const std::string& path) {
    UidRange range;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string value;
        if (!(fields >> name >> value)) {
            continue;
        }
        if (name == "UID_MIN") {
            ReadUid(value, range.min);
        } else if (name == "UID_MAX") {
            ReadUid(value, range.max);
        }
    }
    return range;
}

bool IsRootOwnedAndLocked(const std::string& path) {
    struct stat info {};
    // stat follows links, so for /proc/<pid>/exe it tests the executable itself and not the link.
    return ::stat(path.c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

CallerCheck::CallerCheck(std::string expectedClientPath, UidRange regularAccounts)
    : expectedClientPath_(std::move(expectedClientPath)), regularAccounts_(regularAccounts) {}

bool CallerCheck::UidAllowed(uid_t uid) const {
    return uid == 0 || (uid >= regularAccounts_.min && uid <= regularAccounts_.max);
}

pid_t CallerCheck::VerifyCaller(int connection, Tools::UniqueFd* process) const {
    const auto peer = Tools::PeerCredentials(connection);
    if (!peer || peer->pid <= 0 || !UidAllowed(peer->uid)) {
        return 0;
    }
    Tools::UniqueFd pidfd = PeerPidFd(connection, peer->pid);
    if (!pidfd || ExecutableOf(peer->pid) != expectedClientPath_ ||
        !IsRootOwnedAndLocked("/proc/" + std::to_string(peer->pid) + "/exe") || !ProcessRuns(pidfd.Get())) {
        return 0;
    }
    if (process != nullptr) {
        *process = std::move(pidfd);
    }
    return peer->pid;
}

}  // namespace DisplayHelper
