#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace Platform::Files {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Reads an open file to its end, stopping once more than maxBytes have arrived (so a caller
// sees text.size() > maxBytes for a file that is too large); 0 or errno.
int ReadAll(int fd, std::size_t maxBytes, std::string& text);

// Replaces the file with the text through a new temporary file beside it (given the mode,
// written whole, fsync), a rename over the file and an fsync of the folder, so a reader
// sees the old or the new text, never a part. The folder must exist. 0 or errno; on
// failure the file is as it was and the temporary file is gone.
int ReplaceFile(const std::string& path, const std::string& text, mode_t mode);

}  // namespace Platform::Files
