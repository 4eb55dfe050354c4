/*
 * Builds the service's unit text and puts it on disk through a sibling file that is renamed over
 * the real one. WriteUnitFile takes the text from UnitFileText and sends it through WriteAll; on a
 * failure LastError converts errno before the cleanup can overwrite it.
 */
#include "DisplayService/UnitFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Common/UniqueFd.h"
#include "Platform/Errors/Win32Errors.h"

namespace DisplayService {
namespace {

std::uint32_t LastError() { return static_cast<std::uint32_t>(Platform::Errors::Win32FromErrno(errno)); }

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    // write may take only part of the text, so each round goes on from done. An interrupted call
    // is repeated; a return of 0 counts as failure, or the loop might never end.
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// The quotes around programPath keep a path with spaces one word for systemd.
std::string UnitFileText(const std::string& programPath) {
    return "[Unit]\n"
           "Description=Controls the Pondrell virtual display through authenticated local RPC.\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=\"" + programPath + "\"\n"
           "User=root\n"
           "Restart=on-failure\n"
           "RestartSec=3\n"
           "KillMode=control-group\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::uint32_t WriteUnitFile(const std::string& folder, const std::string& programPath) {
    const std::string path = folder + "/" + kUnitName;
    const std::string temporary = path + ".new";
    // The temporary file sits in the same folder because rename cannot cross file systems. O_TRUNC
    // empties one left by an earlier run, and O_NOFOLLOW refuses a symbolic link of that name.
    Tools::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // open's mode is cut by the umask, for example to 0600 under 077, so fchmod sets 0644
    // outright. The chain stops at the first failing call, which leaves its errno for LastError.
    if (!fd.Valid() || ::fchmod(fd.Get(), 0644) != 0 || !WriteAll(fd.Get(), UnitFileText(programPath)) ||
        ::fsync(fd.Get()) != 0) {
        const std::uint32_t error = LastError();
        ::unlink(temporary.c_str());
        return error;
    }
    fd.Reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::uint32_t error = LastError();
        ::unlink(temporary.c_str());
        return error;
    }
    // Syncing the folder makes the rename itself last through a power loss. Its outcome does not
    // change the result, as the new unit is already in place.
    Tools::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Valid()) {
        ::fsync(directory.Get());
    }
    return 0;
}

}  // namespace DisplayService
