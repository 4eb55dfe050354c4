#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace Logging {

// One day file opened for appending, closed on destruction. Opening creates the file with
// mode 0600 and refuses a symbolic link in its place.
class AppendFile {
public:
    explicit AppendFile(const std::filesystem::path& path) noexcept;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }

    // Writes from the start of `data` until all of it is written or a write fails or writes
    // nothing; returns the number of bytes written.
    std::size_t Write(std::string_view data) noexcept;

    // Forces written data to the storage device.
    bool Sync() noexcept;

private:
    int fd_ = -1;
};

// Creates `folder` and any missing parents with mode 0700 (the folder holds peer names and
// addresses). True when it exists as a directory afterwards.
bool CreatePrivateDirectories(const std::filesystem::path& folder) noexcept;

}  // namespace Logging
