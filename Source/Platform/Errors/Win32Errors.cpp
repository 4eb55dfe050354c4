/*
 * Folds errno values into a smaller set of Win32 numbers with one switch; EACCES and EPERM share a
 * result, so the errno cannot always be recovered from what the function returns.
 */
#include "Platform/Errors/Win32Errors.h"

#include <cerrno>

namespace Platform::Errors {

int Win32FromErrno(int errnoValue) {
    switch (errnoValue) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EROFS:
            return kErrorWriteProtect;
        case EEXIST:
            return kErrorFileExists;
        case ENOSPC:
            return kErrorDiskFull;
        default:
            return kErrorGenFailure;
    }
}

}  // namespace Platform::Errors
