#pragma once

#include <cstddef>
#include <string>

namespace Platform::Files {

// Owns one file descriptor; closes it with the object.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads an open file to its end, stopping once more than maxBytes have arrived (so a caller
// sees text.size() > maxBytes for a file that is too large); 0 or errno.
int ReadAll(int fd, std::size_t maxBytes, std::string& text);

}  // namespace Platform::Files
