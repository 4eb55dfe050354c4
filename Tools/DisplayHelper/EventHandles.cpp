/*
 * Turns command-line text into eventfd descriptors, then closes every other descriptor above 2, so
 * both handles must be parsed before the closing step.
 */
#include "DisplayHelper/EventHandles.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace DisplayHelper {
namespace {

// What /proc/self/fd/N reads for an eventfd.
constexpr char kEventFdLink[] = "anon_inode:[eventfd]";

bool IsEventFd(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // Larger than the expected text, so a longer link gives a larger length and fails instead of
    // being cut to a match.
    std::array<char, sizeof kEventFdLink + 1> target{};
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    return length == static_cast<ssize_t>(sizeof kEventFdLink - 1) &&
           std::string(target.data(), static_cast<std::size_t>(length)) == kEventFdLink;
}

}  // namespace

std::optional<int> ParseEventHandle(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // A number too large for int, such as 99999999999, passes the digit test and is caught here.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (::fcntl(fd, F_GETFD) < 0 || !IsEventFd(fd)) {
        return std::nullopt;
    }
    return fd;
}

void CloseInheritedDescriptors(int stop, int ready) {
    unsigned int from = 3;
    // In ascending order the gaps can be closed one by one: with stop 5 and ready 3, 4 is closed
    // first, then 6 and up.
    for (const int keep : {std::min(stop, ready), std::max(stop, ready)}) {
        const auto kept = static_cast<unsigned int>(keep);
        if (kept < from) continue;
        if (kept > from) ::syscall(SYS_close_range, from, kept - 1, 0);
        from = kept + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0);
}

}  // namespace DisplayHelper
