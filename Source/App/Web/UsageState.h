#pragma once

#include <chrono>
#include <string>

// The usage reporter's marker files and the values written into them.
namespace Screen {

// A new random event id (a version 4 UUID text); empty when no random bytes came.
std::string NewEventId();

// The calendar date of `now` in the fixed zone UTC+08:00 as "YYYY-MM-DD"; empty when the
// time cannot be converted.
std::string UsageDateString(std::chrono::system_clock::time_point now);

// "<local application data>/PondrellScreen/first-launch.id"; empty when that folder is
// not known.
std::wstring DefaultUsageStatePath();

// Creates the marker file holding id + CR LF, with any missing parent folders (0700); the
// file is 0600 and written through to the disk. A file already there sets `existed` and
// counts as success (another run was first); a file that could not be written whole is
// removed again. False for an empty path or id and for any file-system failure.
bool CreateStateFile(const std::wstring& path, const std::string& id, bool& existed);

}  // namespace Screen
