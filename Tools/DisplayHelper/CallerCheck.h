#pragma once

#include <sys/types.h>

#include <string>

#include "Common/UniqueFd.h"

namespace DisplayHelper {

// The accounts of people: UID_MIN..UID_MAX of login.defs.
struct UidRange {
    uid_t min = 1000;
    uid_t max = 60000;
};

// UID_MIN and UID_MAX from a login.defs file; the defaults for what it does not say.
UidRange ReadLoginDefs(const std::string& path = "/etc/login.defs");

// A file or folder only root can change: owned by root, not writable by group or others.
bool IsRootOwnedAndLocked(const std::string& path);

// Decides whether the process at the other end of a connection may use the helper: it must
// run as root or a regular account and be the allowed client executable, which itself must
// be a file only root can change.
class CallerCheck {
public:
    CallerCheck(std::string expectedClientPath, UidRange regularAccounts);

    // The caller's process id, 0 when refused. With `process`, hands over a pidfd of the
    // caller (the identity the check was made on, safe from pid reuse).
    pid_t VerifyCaller(int connection, Tools::UniqueFd* process = nullptr) const;

    const std::string& ExpectedClientPath() const { return expectedClientPath_; }

private:
    bool UidAllowed(uid_t uid) const;

    std::string expectedClientPath_;
    UidRange regularAccounts_;
};

}  // namespace DisplayHelper
