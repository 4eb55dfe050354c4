#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Platform/Files/FileIo.h"

// File work of the driver settings editor. The editor runs as root on a folder an
// administrator names, so it resolves the path once, holding every folder open, and does all
// later work relative to the last folder's descriptor: a held descriptor does not stop a
// rename of the folder on Linux, so going by the path again would reopen the gap between the
// check and the use.
namespace VddSettings {

// The *at() calls the editor makes, so a test can make one of them fail. Each returns what
// the system call does (-1 with errno on failure).
class IFileCalls {
public:
    virtual ~IFileCalls() = default;
    virtual int OpenAt(int folderFd, const char* name, int flags, mode_t mode) const = 0;
    virtual int MkdirAt(int folderFd, const char* name, mode_t mode) const = 0;
    virtual int RenameAt(int folderFd, const char* from, const char* to) const = 0;
    virtual int UnlinkAt(int folderFd, const char* name) const = 0;
};

// The system's own calls.
const IFileCalls& SystemFileCalls();

// The folders of the chain, from "/" to the target's folder, open until the edit ends.
struct FolderChain {
    std::vector<Platform::Files::UniqueFd> folders;
    int Last() const { return folders.back().Get(); }
};

// Checks the target path (absolute, in normal form: no ".", ".." or empty parts) and opens
// every folder above it from "/", making the missing ones root 0755, without following a
// link. 0; 5 for a path against the rule, a link or non-folder on the way, or a folder on a
// network or FUSE filesystem; otherwise the failing call's errno as a Win32 code.
int CreateSecureDirectoryChain(FolderChain& chain, const std::string& target, const IFileCalls& calls);

// Reads the file name in folderFd (AT_FDCWD: name is a path), never through a link. 0; 2 when
// it is missing; 5 when it is not a regular file with exactly one link; 223 above 1 MiB; 30
// for a short read; otherwise errno as a Win32 code.
int ReadSettingsFile(int folderFd, const std::string& name, std::string& bytes, const IFileCalls& calls);

// Creates name in folderFd (never an existing file, never through a link), root 0644, writes
// bytes and flushes them to disk. 0; 80 when it exists; 29 for a short write; otherwise errno as
// a Win32 code. A file it created and could not fill is removed again.
int WriteNewFile(int folderFd, const std::string& name, const std::string& bytes, const IFileCalls& calls);

// Keeps oldBytes as name + ".pondrell.bak" unless that backup exists, then replaces name with
// newBytes through name.{GUID}.tmp, a rename and a flush of the folder. 0 or the failing
// step's code (31: no GUID); before the rename, a failure leaves name as it was and no
// temporary file.
int ReplaceSettingsFile(int folderFd, const std::string& name, const std::string& oldBytes,
                        const std::string& newBytes, const IFileCalls& calls);

}  // namespace VddSettings
