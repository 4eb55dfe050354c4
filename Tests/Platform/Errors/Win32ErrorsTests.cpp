/*
 * Checks the errno to Win32 error mapping row by row, including that EIO, ELOOP, EINVAL and 0 all
 * give 31; a failure prints its errno.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/Errors/Win32Errors.h"

namespace {

TEST(Win32ErrorsTests, ErrnoTable) {
    const struct {
        int errnoValue;
        int win32;
    } table[] = {{ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5}, {EPERM, 5},  {ENOMEM, 8},  {EROFS, 19},
                 {EEXIST, 80}, {ENOSPC, 112}, {EIO, 31},   {ELOOP, 31}, {EINVAL, 31}, {0, 31}};
    for (const auto& row : table) {
        EXPECT_EQ(Platform::Errors::Win32FromErrno(row.errnoValue), row.win32) << row.errnoValue;
    }
}

}  // namespace
