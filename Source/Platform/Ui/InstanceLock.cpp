// One running tray per user: an exclusive lock file in the runtime folder.
#include "Platform/Ui/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace Screen {
namespace {

constexpr char kActivateText[] = "activate";

// Why the folder may not hold the lock, or empty when it may: it must be a real folder
// (no link), owned by this user, with no access for anyone else.
std::string PrivateFolderFault(const std::string& path) {
    struct stat info {};
    // lstat looks at a link itself, so a link to a folder fails the next test.
    if (::lstat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
    if (info.st_uid != ::geteuid()) return path + " belongs to another user";
    if ((info.st_mode & 077) != 0) return path + " is open to other users";
    return {};
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Checks the runtime folder, then makes and checks its subfolder, and only then opens and locks
// the file. The lock file's mere existence means nothing: one left by a dead process can be locked
// again.
InstanceLock::Outcome InstanceLock::Acquire(const char* runtimeFolder, std::string& reason) {
    if (runtimeFolder == nullptr || runtimeFolder[0] == '\0') {
        reason = "XDG_RUNTIME_DIR is not set";
        return Outcome::Failed;
    }
    const std::string runtime = runtimeFolder;
    if (runtime.front() != '/') {
        reason = "XDG_RUNTIME_DIR is not an absolute path";
        return Outcome::Failed;
    }
    if (reason = PrivateFolderFault(runtime); !reason.empty()) return Outcome::Failed;

    const std::string folder = runtime + "/PondrellScreen";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = folder + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    // mkdir's EEXIST was accepted above, so whatever already stood there must pass the same test.
    if (reason = PrivateFolderFault(folder); !reason.empty()) return Outcome::Failed;

    // Close-on-exec: a program we start must not keep the lock after we end.
    const std::string path = folder + "/instance.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        reason = path + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    // Set before the lock is tried, so the folder is also known when the outcome is
    // AlreadyRunning.
    folder_ = folder;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Outcome::AlreadyRunning;
        reason = path + ": " + std::strerror(error);
        return Outcome::Failed;
    }
    // The lock lasts as long as this descriptor stays open; the destructor closes it.
    fd_ = fd;
    return Outcome::Acquired;
}

// Retries because the first instance takes its lock before its socket listens. It sleeps only
// between tries: 3 tries at 100 ms sleep 200 ms at most. True means the bytes were sent, not that
// the peer acted on them.
bool SendActivation(const std::string& socketPath, int tries, std::chrono::milliseconds interval) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(interval);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        bool sent = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            const ssize_t length = static_cast<ssize_t>(sizeof(kActivateText) - 1);
            // Sends 8 bytes without the NUL, since the server compares the message exactly.
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
            // the process.
            sent = ::send(fd, kActivateText, static_cast<size_t>(length), MSG_NOSIGNAL) == length;
        }
        ::close(fd);
        if (sent) return true;
    }
    return false;
}

}  // namespace Screen
