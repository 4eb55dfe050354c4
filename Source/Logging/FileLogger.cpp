// The daily-file logger: lines held in memory, written out by a thread of its own.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Logging/AppendFile.h"
#include "Logging/DayFiles.h"
#include "Logging/LocalTime.h"
#include "Logging/Logger.h"
#include "Platform/Debug/DebugOutput.h"
#include "Platform/Text/Utf.h"

namespace Logging {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinimumCapacity = 128;
constexpr char kRecordEnd[] = "\r\n";
constexpr std::size_t kRecordEndLength = 2;
// A limit sees a line's text before its owner adds the tag ("[Pondrell Screen][ShareManager] "
// is 32 bytes): counting more keeps the limited lines within their part.
constexpr std::size_t kComponentTagAllowance = 48;
// Keeps the writer's deadline arithmetic far from the clock's range limits.
constexpr auto kLongestSleep = std::chrono::hours(24 * 365);

constexpr char kDayFileFullText[] = "[Pondrell Screen][Log] day file reached its size limit limitBytes=";
constexpr char kDayFileFullEnd[] = ": later lines of this day are left out";
constexpr char kLimitedPartFullText[] =
    "[Pondrell Screen][Log] lines other hosts cause reached their part of the day file limitBytes=";
constexpr char kLimitedPartFullEnd[] = ": later such lines of this day are left out";

constexpr char kWriteFailureText[] =
    " [Pondrell Screen][Log] Cannot write log file; pending data retained until buffer capacity is "
    "reached.\r\n";

// Splits at LF; a trailing CR is dropped from each line and text after the last LF is a
// line only when it is not empty.
std::vector<std::string_view> SplitLines(std::string_view message) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < message.size()) {
        const std::size_t end = message.find('\n', start);
        std::string_view line = message.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool IsDayFileEntry(const fs::directory_entry& entry) {
    std::error_code ec;
    // symlink_status: a link is never taken for the regular file it points to.
    return IsLogFileName(entry.path().filename().native()) &&
           entry.symlink_status(ec).type() == fs::file_type::regular;
}

// Day files in `folder`; an error ends the walk with what was found so far.
std::vector<fs::path> FindDayFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (IsDayFileEntry(*it)) found.push_back(it->path());
    }
    return found;
}

class FileLogger final : public ILogger {
public:
    explicit FileLogger(LoggerOptions options);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void Log(const std::string& message) override;
    bool Flush() override;
    std::vector<fs::path> ListLogFiles() override;
    bool TakeLimitedRoom(std::size_t bytes) override;

private:
    // How a write-out leaves the text: with the system, or forced to the storage device.
    enum class Durability { Handed, Synced };

    // Everything below runs with mutex_ held.
    void AddRecord(const std::string& fileName, const std::string& stamp, std::string record);
    void AppendPending(const std::string& fileName, std::string record);
    bool WithinDayFileLimit(const std::string& fileName, const std::string& stamp, std::size_t size);
    void BindDayFile(const std::string& fileName, std::size_t noticeSize);
    bool WritePending(Durability durability = Durability::Synced);
    std::size_t WriteOut(const std::string& fileName, const std::string& text, Durability durability, bool& ok);
    void ReportWriteFailure();
    void PruneOldFiles();
    void WriterLoop();

    const LoggerOptions options_;
    const fs::path folder_;
    const std::string dayFileFullTail_;  // the full day file's last line after its stamp
    const std::size_t limitedPart_;          // most bytes of limited lines a day file takes
    const std::string limitedPartFullTail_;  // the line saying they reached it, after its stamp
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::string> pending_;  // day-file name -> text not yet written
    std::size_t pendingBytes_ = 0;
    bool stopping_ = false;
    bool writeFailureReported_ = false;
    // The day file the last record went to: the bytes it holds with those still pending, and
    // whether it reached the day-file limit; of those bytes, how many count as lines a limit
    // covers, and whether the line saying they reached their part was written.
    std::string boundFile_;
    std::size_t boundFileBytes_ = 0;
    bool boundFileFull_ = false;
    std::size_t boundFileLimitedBytes_ = 0;
    bool limitedPartFull_ = false;
    std::thread writer_;
};

LoggerOptions Validated(LoggerOptions options) {
    if (options.directory.empty() || options.capacity < kMinimumCapacity ||
        options.flushInterval <= std::chrono::milliseconds::zero() || !options.clock) {
        throw std::invalid_argument("Invalid log options");
    }
    return options;
}

FileLogger::FileLogger(LoggerOptions options)
    : options_(Validated(std::move(options))),
      folder_(Platform::Text::WideToUtf8(options_.directory)),
      dayFileFullTail_(kDayFileFullText + std::to_string(options_.dayFileLimit) + kDayFileFullEnd + kRecordEnd),
      limitedPart_(options_.dayFileLimit / 2),
      limitedPartFullTail_(kLimitedPartFullText + std::to_string(limitedPart_) + kLimitedPartFullEnd + kRecordEnd) {
    {
        std::lock_guard lock(mutex_);
        WritePending();  // creates the folder and prunes; a failure only reports once
    }
    writer_ = std::thread([this] { WriterLoop(); });
}

FileLogger::~FileLogger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    Flush();
}

void FileLogger::Log(const std::string& message) {
    std::lock_guard lock(mutex_);
    const auto local = ToLocalTime(options_.clock());
    if (!local) throw std::runtime_error("local time unavailable");
    const std::string fileName = DayFileName(*local);
    const std::string stamp = TimeStamp(*local) + " ";
    const std::size_t longestChunk = options_.capacity - stamp.size() - kRecordEndLength;

    for (std::string_view line : SplitLines(message)) {
        do {
            const std::string_view chunk = line.substr(0, longestChunk);
            line.remove_prefix(chunk.size());
            std::string record;
            record.reserve(stamp.size() + chunk.size() + kRecordEndLength);
            record.append(stamp).append(chunk).append(kRecordEnd);
            AddRecord(fileName, stamp, std::move(record));
        } while (!line.empty());
    }
}

void FileLogger::AddRecord(const std::string& fileName, const std::string& stamp, std::string record) {
    if (options_.debugOutput) Platform::Debug::Output(record);
    if (!WithinDayFileLimit(fileName, stamp, record.size())) return;
    AppendPending(fileName, std::move(record));
}

void FileLogger::AppendPending(const std::string& fileName, std::string record) {
    if (pendingBytes_ + record.size() > options_.capacity) WritePending();
    if (pendingBytes_ + record.size() > options_.capacity) {
        ReportWriteFailure();
        return;
    }
    if (pendingBytes_ == 0) wake_.notify_one();  // the writer's interval starts with this line
    pendingBytes_ += record.size();
    pending_[fileName].append(record);
    if (pendingBytes_ >= options_.capacity) WritePending();
}

// True when a record of `size` bytes fits into the day file. The record that does not fit
// is replaced by one line saying that the file is full, which always fits: room for it is
// kept until then.
bool FileLogger::WithinDayFileLimit(const std::string& fileName, const std::string& stamp, std::size_t size) {
    const std::size_t limit = options_.dayFileLimit;
    if (limit == 0) return true;
    const std::size_t noticeSize = stamp.size() + dayFileFullTail_.size();
    if (fileName != boundFile_) BindDayFile(fileName, noticeSize);
    if (boundFileFull_) return false;
    if (boundFileBytes_ + size + noticeSize <= limit) {
        boundFileBytes_ += size;
        return true;
    }
    boundFileFull_ = true;
    boundFileBytes_ += noticeSize;
    std::string notice = stamp + dayFileFullTail_;
    if (options_.debugOutput) Platform::Debug::Output(notice);
    AppendPending(fileName, std::move(notice));
    return false;
}

// Counts what `fileName` holds already: the first record for this file in this run (or again
// after midnight turned back).
void FileLogger::BindDayFile(const std::string& fileName, std::size_t noticeSize) {
    std::error_code ec;
    const std::uintmax_t onDisk = fs::file_size(folder_ / fileName, ec);
    const auto found = pending_.find(fileName);
    boundFile_ = fileName;
    boundFileBytes_ =
        (ec ? 0 : static_cast<std::size_t>(onDisk)) + (found == pending_.end() ? 0 : found->second.size());
    // A file filled by an earlier run already says so.
    boundFileFull_ = boundFileBytes_ + noticeSize > options_.dayFileLimit;
    // Which of the bytes already there were limited lines is not known: they all count as such.
    // That keeps the other lines' part whatever earlier runs wrote today; at worst limited lines
    // get less room on a day the program restarted after logging much of its own.
    boundFileLimitedBytes_ = boundFileBytes_;
    limitedPartFull_ = false;
}

// The limited lines' part is counted from their records as Log will make them: the text of
// one line with its stamp and line end, and the component tag its caller may yet put before it.
bool FileLogger::TakeLimitedRoom(std::size_t bytes) {
    if (options_.dayFileLimit == 0) return true;
    std::lock_guard lock(mutex_);
    const auto local = ToLocalTime(options_.clock());
    if (!local) return true;  // Log fails alike and writes nothing
    const std::string fileName = DayFileName(*local);
    const std::string stamp = TimeStamp(*local) + " ";
    if (fileName != boundFile_) BindDayFile(fileName, stamp.size() + dayFileFullTail_.size());
    if (boundFileFull_) return false;
    const std::size_t size = stamp.size() + kComponentTagAllowance + bytes + kRecordEndLength;
    if (boundFileLimitedBytes_ <= limitedPart_ && size <= limitedPart_ - boundFileLimitedBytes_) {
        boundFileLimitedBytes_ += size;
        return true;
    }
    if (!limitedPartFull_) {
        limitedPartFull_ = true;
        AddRecord(fileName, stamp, stamp + limitedPartFullTail_);
    }
    return false;
}

bool FileLogger::Flush() {
    std::lock_guard lock(mutex_);
    return WritePending();
}

std::vector<fs::path> FileLogger::ListLogFiles() {
    std::lock_guard lock(mutex_);
    PruneOldFiles();
    std::vector<fs::path> files = FindDayFiles(folder_);
    std::sort(files.begin(), files.end());
    return files;
}

bool FileLogger::WritePending(Durability durability) {
    if (!CreatePrivateDirectories(folder_)) {
        ReportWriteFailure();
        return false;
    }
    bool ok = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const std::size_t written = WriteOut(it->first, it->second, durability, ok);
        pendingBytes_ -= written;
        it->second.erase(0, written);
        it = it->second.empty() ? pending_.erase(it) : std::next(it);
    }
    if (ok) {
        writeFailureReported_ = false;
    } else {
        ReportWriteFailure();
    }
    PruneOldFiles();
    return ok;
}

// Appends `text` to one day file; returns the bytes written and clears `ok` on any failure.
std::size_t FileLogger::WriteOut(const std::string& fileName, const std::string& text, Durability durability,
                                 bool& ok) {
    AppendFile file(folder_ / fileName);
    if (!file.IsOpen()) {
        ok = false;
        return 0;
    }
    const std::size_t written = file.Write(text);
    if (written < text.size()) ok = false;
    if (durability == Durability::Synced && !file.Sync()) ok = false;
    return written;
}

void FileLogger::ReportWriteFailure() {
    if (!writeFailureReported_) {
        Platform::Debug::Output(TimeStampOf(options_.clock()) + kWriteFailureText);
    }
    writeFailureReported_ = true;
}

void FileLogger::PruneOldFiles() {
    const auto today = ToLocalTime(options_.clock());
    const auto cutoff = today ? CutoffFileName(*today) : std::nullopt;
    if (!cutoff) return;
    for (const fs::path& file : FindDayFiles(folder_)) {
        if (file.filename().native() >= *cutoff) continue;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) ReportWriteFailure();
    }
}

// Sleeps while nothing is pending, so an idle logger wakes nobody; then writes out one
// interval after the first pending line came. Text that could not be written stays pending
// and is tried again an interval later.
void FileLogger::WriterLoop() {
    const auto interval = std::min<std::chrono::milliseconds>(options_.flushInterval, kLongestSleep);
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || pendingBytes_ > 0; });
        if (stopping_) break;
        wake_.wait_for(lock, interval, [this] { return stopping_; });
        if (stopping_) break;
        try {
            // Handed to the system only: that survives a crash of the process, and a sync
            // this often would hold every logging thread for the device's time.
            WritePending(Durability::Handed);
        } catch (...) {
            // Out of memory while writing: the text stays pending for the next round.
        }
    }
}

}  // namespace

std::unique_ptr<ILogger> CreateFileLogger(LoggerOptions options) {
    return std::make_unique<FileLogger>(std::move(options));
}

}  // namespace Logging
