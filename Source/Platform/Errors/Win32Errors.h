#pragma once

// Win32 error numbers that the stand-ins report, and the one errno translation they share.
namespace Platform::Errors {

inline constexpr int kErrorSuccess = 0;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorInvalidData = 13;
inline constexpr int kErrorWriteProtect = 19;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInsufficientBuffer = 122;
inline constexpr int kErrorMoreData = 234;
inline constexpr int kErrorNoMoreItems = 259;
inline constexpr int kErrorUnsupportedType = 1630;

// ENOENT 2, ENOTDIR 3, EACCES and EPERM 5, ENOMEM 8, EROFS 19, EEXIST 80, ENOSPC 112;
// every other value (0 included: a failure with no errno is still a failure) is 31.
int Win32FromErrno(int errnoValue);

}  // namespace Platform::Errors
