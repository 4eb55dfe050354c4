/*
 * Builds the listening Unix socket in a fixed order: check the path, settle the folder, clear a
 * leftover socket, then bind, open up its mode and listen. The folder comes first because the
 * later steps act on a name inside it. The listener argument is written only when every step
 * succeeded.
 */
#include "DisplayHelper/Endpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Common/RpcStatus.h"

namespace DisplayHelper {
namespace {

namespace Status = DisplayControlRpc::Status;

// Clients of other users find the folder; only root may place anything in it.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSocketMode = 0666;
// Connections waiting beyond the served ones.
constexpr int kBacklog = 16;

std::uint32_t PrepareFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), kFolderMode) == 0) {
        // mkdir's mode is cut by the umask: under 077 the folder would come out 0700 and other
        // users could not reach the socket.
        if (::chmod(folder.c_str(), kFolderMode) != 0) {
            return Status::kCantCreateEndpoint;
        }
    } else if (errno != EEXIST) {
        return Status::kCantCreateEndpoint;
    }
    struct stat info {};
    // lstat rather than stat, so a symbolic link at this name is judged as a link and fails the
    // directory test below.
    if (::lstat(folder.c_str(), &info) != 0) {
        return Status::kCantCreateEndpoint;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Status::kAccessDenied;
    }
    return 0;
}

void RemoveStaleSocket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == 0) {
        ::unlink(path.c_str());
    }
}

}  // namespace

std::uint32_t OpenEndpoint(const std::string& path, Tools::UniqueFd& listener) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t slash = path.rfind('/');
    // The path must leave room for a terminating zero in sun_path, and a slash at 0 would leave an
    // empty folder name.
    if (path.size() >= sizeof address.sun_path || slash == std::string::npos || slash == 0) {
        return Status::kCantCreateEndpoint;
    }
    if (const std::uint32_t result = PrepareFolder(path.substr(0, slash)); result != 0) {
        return result;
    }
    RemoveStaleSocket(path);
    std::memcpy(address.sun_path, path.data(), path.size());
    Tools::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), kSocketMode) != 0 || ::listen(fd.Get(), kBacklog) != 0) {
        return Status::kCantCreateEndpoint;
    }
    listener = std::move(fd);
    return 0;
}

}  // namespace DisplayHelper
