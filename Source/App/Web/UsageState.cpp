// The usage reporter's marker files, event ids and dates.
#include "UsageState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "Platform/Crypt/Uuid.h"
#include "Platform/Folders/KnownFolders.h"
#include "Platform/Text/Utf.h"

namespace Screen {
namespace {

// Added to the UTC time before the calendar split, so the day changes at 16:00 UTC.
constexpr std::time_t kUsageZoneOffsetSeconds = 8 * 60 * 60;  // the service counts days in UTC+08:00

// mkdir for every missing folder above the file; an existing non-folder fails later at open.
bool CreateParentFolders(const std::string& path) {
    // The search starts at index 1 so that the root slash never yields an empty folder name.
    // "/a/b/c.id" makes "/a", then "/a/b"; the part after the last slash is left for open.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        // An interrupted write is retried from the same offset. A return of zero counts as failure
        // below, so the loop cannot spin without progress.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

std::string NewEventId() { return Platform::Crypt::NewUuidV4(); }

std::string UsageDateString(std::chrono::system_clock::time_point now) {
    const std::time_t shifted = std::chrono::system_clock::to_time_t(now) + kUsageZoneOffsetSeconds;
    std::tm parts{};
    if (::gmtime_r(&shifted, &parts) == nullptr) return {};
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                                     parts.tm_mday);
    // snprintf returns the length it needed, so 32 or more would mean a cut text.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return {};
    return text;
}

std::wstring DefaultUsageStatePath() {
    const std::wstring folder = Platform::Folders::LocalAppData();
    if (folder.empty()) return {};
    return folder + L"/PondrellScreen/first-launch.id";
}

bool CreateStateFile(const std::wstring& path, const std::string& id, bool& existed) {
    existed = false;
    if (path.empty() || id.empty()) return false;
    const std::string file = Platform::Text::WideToUtf8(path);
    if (!CreateParentFolders(file)) return false;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno != EEXIST) return false;
        // The id inside the existing file is neither read nor compared with the one passed in.
        existed = true;
        return true;
    }
    bool ok = WriteAll(fd, id + "\r\n");
    // fsync and close stand on the left of && so that they run even after a failed write;
    // otherwise the descriptor would stay open.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // A partial file left behind would make the next call hit EEXIST and report success.
    if (!ok) ::unlink(file.c_str());
    return ok;
}

}  // namespace Screen
