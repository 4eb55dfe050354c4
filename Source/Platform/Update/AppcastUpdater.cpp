/*
 * Checks an update feed on a worker thread, offers a newer release and downloads it for
 * verification. Run decides when a check is due, Check records it and reports the outcome,
 * FindUpdate fetches and reads the feed, and Download fetches the file and keeps it only if its
 * signature holds. The callers' threads and the worker share stopping_, manualRequested_ and
 * cancelDownload_ under mutex_, which is released during fetches, prompts and callbacks. The
 * configuration is read without the lock, so it has to be complete before Init.
 */
#include "Platform/Update/AppcastUpdater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>

#include "Platform/Crypt/Ed25519.h"
#include "Platform/Crypt/StringToBinary.h"
#include "Platform/Files/FileIo.h"
#include "Platform/Folders/KnownFolders.h"
#include "Platform/Http/HttpsPost.h"
#include "Platform/Http/HttpsUrl.h"
#include "Platform/Text/Utf.h"

namespace Platform::Update {
namespace {

constexpr char kLastCheckTime[] = "LastCheckTime";
constexpr char kSkippedVersion[] = "SkippedVersion";
constexpr std::uint32_t kFeedTimeoutMs = 30'000;
// Thirty minutes, against thirty seconds for the feed, because the whole release file comes in one
// request.
constexpr std::uint32_t kDownloadTimeoutMs = 30 * 60'000;

// The first call, without a buffer, asks for the size; the second decodes and may lower it. Bad
// text and empty text both give an empty result, so callers check for the exact length they need.
std::vector<std::uint8_t> DecodeBase64(const std::string& text) {
    std::uint32_t size = 0;
    if (!Crypt::CryptStringToBinaryA(text, Crypt::CRYPT_STRING_BASE64, nullptr, &size)) return {};
    std::vector<std::uint8_t> bytes(size);
    if (size == 0 || !Crypt::CryptStringToBinaryA(text, Crypt::CRYPT_STRING_BASE64, bytes.data(), &size)) return {};
    bytes.resize(size);
    return bytes;
}

// The enclosure URL's last path segment when it is a plain file name, else a fixed one,
// so the feed cannot choose where in the folder (or outside it) the file lands.
std::string DownloadFileName(const std::string& url) {
    // Drops the query and fragment before taking the last segment: "/files/app-1.5.0.tar.gz?k=1"
    // gives "app-1.5.0.tar.gz". A URL ending in a slash gives an empty name and so the fixed one.
    std::string path = url.substr(0, url.find_first_of("?#"));
    const std::string name = path.substr(path.rfind('/') + 1);
    // Refusing a leading dot rules out "." and ".." as well as hidden files.
    const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '-' || c == '_';
                       });
    return plain ? name : "update.bin";
}

// Checks the whole file, mapped read-only, against the signature.
bool FileVerifies(const std::string& path, const std::vector<std::uint8_t>& key,
                  const std::vector<std::uint8_t>& signature) {
    const Files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty span instead.
    if (size == 0) return Crypt::VerifyEd25519(key, signature, {});
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (mapped == MAP_FAILED) return false;
    const bool valid =
        Crypt::VerifyEd25519(key, signature, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped), size));
    ::munmap(mapped, size);
    return valid;
}

// A fresh 0700 folder under `base` (made 0700 where missing); empty on failure.
std::string MakeDownloadFolder(const std::string& base) {
    if (base.empty()) return {};
    std::filesystem::path partial;
    // Creates each missing level in turn: for "/a/b" it tries "/", "/a" and "/a/b". A level that
    // exists is accepted and keeps its own mode.
    for (const auto& part : std::filesystem::path(base)) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    // mkdtemp replaces the X characters in this string's own buffer, so the same string then holds
    // the new folder's path.
    std::string pattern = base + "/download-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace

// The settings and prompts are held as plain pointers and must outlive the updater; the destructor
// still calls the prompts through Cleanup. If no default folder is known the path stays empty, and
// Download then stops before fetching.
AppcastUpdater::AppcastUpdater(AppcastUpdaterOptions options) : options_(std::move(options)) {
    if (options_.downloadFolder.empty()) options_.downloadFolder = DefaultDownloadFolder();
}

AppcastUpdater::~AppcastUpdater() { Cleanup(); }

std::string AppcastUpdater::DefaultDownloadFolder() {
    const std::wstring base = Folders::LocalAppData();
    if (base.empty()) return {};
    return Text::WideToUtf8(base) + "/PondrellScreen/Updates";
}

// The version serves twice: in the User-Agent and as the running version for SelectUpdate. If it
// does not parse, no update is ever found.
void AppcastUpdater::SetAppDetails(const std::string&, const std::string& appName, const std::string& version) {
    appName_ = appName;
    version_ = version;
}
void AppcastUpdater::SetAppcastUrl(const std::string& url) { appcastUrl_ = url; }
void AppcastUpdater::SetAutomaticCheckForUpdates(int state) { automatic_ = state != 0; }
// Shorter intervals are raised to an hour: 60 becomes 3600.
void AppcastUpdater::SetUpdateCheckInterval(int seconds) { intervalSeconds_ = std::max(seconds, 3600); }
// Nothing is installed, so the program is never asked to shut down.
void AppcastUpdater::SetCanShutdownCallback(CanShutdownCallback) {}
void AppcastUpdater::SetShutdownRequestCallback(ShutdownRequestCallback) {}
// These callbacks run on the worker without mutex_ held. A null one is passed over by Fire.
void AppcastUpdater::SetErrorCallback(EventCallback callback) { onError_ = callback; }
void AppcastUpdater::SetDidFindUpdateCallback(EventCallback callback) { onFound_ = callback; }
void AppcastUpdater::SetDidNotFindUpdateCallback(EventCallback callback) { onNotFound_ = callback; }
void AppcastUpdater::SetUpdateCancelledCallback(EventCallback callback) { onCancelled_ = callback; }
void AppcastUpdater::SetUpdateSkippedCallback(EventCallback callback) { onSkipped_ = callback; }
void AppcastUpdater::SetUpdatePostponedCallback(EventCallback callback) { onPostponed_ = callback; }
void AppcastUpdater::SetUpdateDismissedCallback(EventCallback callback) { onDismissed_ = callback; }

// A refused key also clears one accepted earlier, after which Download fetches nothing.
int AppcastUpdater::SetEdDsaPublicKey(const std::string& base64) {
    std::vector<std::uint8_t> key = DecodeBase64(base64);
    if (key.size() != Crypt::kEd25519KeyBytes) {
        publicKey_.clear();
        return 0;
    }
    publicKey_ = std::move(key);
    return 1;
}

// Starts the worker at most once. Cleanup leaves stopping_ set, so an updater that was cleaned up
// cannot be started again.
void AppcastUpdater::Init() {
    std::lock_guard lock(mutex_);
    if (worker_.joinable() || stopping_) return;
    worker_ = std::thread([this] { Run(); });
}

// Ignored unless the worker has been started and is not stopping. Requests made before the worker
// takes the flag merge into one check; one made during a check leads to another after it.
void AppcastUpdater::CheckUpdateWithUi() {
    {
        std::lock_guard lock(mutex_);
        if (!worker_.joinable() || stopping_) return;
        manualRequested_ = true;
    }
    wake_.notify_all();
}

// stopping_ is set first, so work that begins later sees it. Then whatever the worker may be
// blocked in is released: a transfer, the wait in Run, or an open offer. The join comes last and
// without mutex_, which the worker needs in order to finish. Must not run on the worker itself,
// for example from an event callback, since a thread cannot join itself.
void AppcastUpdater::Cleanup() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (cancelDownload_) *cancelDownload_ = true;
    }
    shutdown_->Cancel();
    wake_.notify_all();
    options_.prompts->Abandon();
    if (worker_.joinable()) worker_.join();
}

std::chrono::system_clock::time_point AppcastUpdater::Now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// A missing value or one of another type counts as 0, a check in 1970, so a check is due for any
// ordinary interval. The cap keeps a huge stored number from turning negative in the cast; it then
// lies in the future, which Run also treats as due.
std::int64_t AppcastUpdater::LastCheckSeconds() {
    Settings::SettingValue value;
    if (options_.settings->Find(kSettingsSection, kLastCheckTime, value) != Settings::ReadStatus::Value ||
        value.type != Settings::ValueType::Qword) {
        return 0;
    }
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.number, INT64_MAX));
}

void AppcastUpdater::Fire(EventCallback callback) {
    if (callback != nullptr) callback();
}

void AppcastUpdater::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Takes the request before checking, so one that arrives during the check stays set for
        // the next round.
        const bool manual = std::exchange(manualRequested_, false);
        std::int64_t waitSeconds = intervalSeconds_;
        bool due = false;
        if (automatic_) {
            // Settings and clock are read unlocked, so CheckUpdateWithUi and Cleanup do not wait
            // for them.
            lock.unlock();
            const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
            const std::int64_t last = LastCheckSeconds();
            lock.lock();
            // A last check in the future means the clock went back: check now.
            due = last > now || now - last >= intervalSeconds_;
            // Waits only for the rest of the interval: with 86,400 seconds and a check 50,000
            // seconds ago, 36,400 remain.
            if (!due) waitSeconds = intervalSeconds_ - (now - last);
        }
        if (manual || due) {
            lock.unlock();
            Check(manual);
            lock.lock();
            continue;
        }
        if (options_.onIdle) {
            lock.unlock();
            options_.onIdle();
            lock.lock();
            if (stopping_ || manualRequested_) continue;
        }
        // The condition is tested before sleeping, so a request or stop signalled just before the
        // wait is not lost. With automatic checks off, a timeout only starts another round without
        // a check.
        wake_.wait_for(lock, std::chrono::seconds(waitSeconds), [this] { return stopping_ || manualRequested_; });
    }
}

void AppcastUpdater::Check(bool manual) {
    AppcastItem item;
    const CheckEnd end = FindUpdate(manual, item);
    // A check ended by shutdown did not happen: the next start checks again.
    if (end == CheckEnd::Cancelled) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    // Failed checks are recorded too, so an automatic retry waits a full interval. Writing before
    // the offer means the time the user takes to answer does not delay the record.
    options_.settings->Write(kSettingsSection,
                             {{kLastCheckTime, {Settings::ValueType::Qword, static_cast<std::uint64_t>(now), {}}}});
    switch (end) {
        case CheckEnd::Failed:
            Fire(onError_);
            if (manual) options_.prompts->ShowCheckFailed();
            return;
        case CheckEnd::NotFound:
            Fire(onNotFound_);
            if (manual) options_.prompts->ShowNoUpdate();
            return;
        // Only Found gets here; Cancelled returned above.
        case CheckEnd::Found:
        case CheckEnd::Cancelled:
            break;
    }
    Fire(onFound_);
    switch (options_.prompts->OfferUpdate(item.versionText)) {
        case OfferChoice::Download:
            Download(item);
            return;
        case OfferChoice::Skip:
            options_.settings->Write(kSettingsSection,
                                     {{kSkippedVersion, {Settings::ValueType::String, 0, item.versionText}}});
            Fire(onSkipped_);
            return;
        case OfferChoice::RemindLater:
            Fire(onPostponed_);
            return;
        // An offer ended by Abandon also comes back as Closed, so a shutdown while it is open
        // fires this callback.
        case OfferChoice::Closed:
            Fire(onDismissed_);
            return;
    }
}

AppcastUpdater::CheckEnd AppcastUpdater::FindUpdate(bool manual, AppcastItem& found) {
    if (!Http::IsHttpsUrl(appcastUrl_)) return CheckEnd::Failed;
    Http::GetRequest request;
    request.url = appcastUrl_;
    request.userAgent = appName_ + "/" + version_;
    request.timeoutMs = kFeedTimeoutMs;
    request.bodyLimit = kFeedLimit;
    request.caFile = options_.caFile;
    request.canceller = shutdown_;
    const Http::GetResult feed = Http::Get(request);
    // Tested before the failure conditions, so a shutdown is neither recorded nor reported as a
    // failed check.
    if (feed.cancelled) return CheckEnd::Cancelled;
    if (!feed.completed || feed.status != 200 || feed.limitReached) return CheckEnd::Failed;
    const std::optional<std::vector<AppcastItem>> items = ParseAppcast(feed.body);
    if (!items) return CheckEnd::Failed;

    std::string skipped;
    Settings::SettingValue value;
    // A check the user asked for ignores the skipped version and may offer it again.
    if (!manual && options_.settings->Find(kSettingsSection, kSkippedVersion, value) == Settings::ReadStatus::Value &&
        value.type == Settings::ValueType::String) {
        skipped = value.text;
    }
    std::optional<AppcastItem> update = SelectUpdate(*items, version_, skipped);
    if (!update) return CheckEnd::NotFound;
    found = std::move(*update);
    return CheckEnd::Found;
}

void AppcastUpdater::Download(const AppcastItem& item) {
    const std::vector<std::uint8_t> signature = DecodeBase64(item.signature);
    // Without a usable key or signature nothing could be verified, so nothing is fetched.
    const std::string folder = publicKey_.empty() || signature.size() != Crypt::kEd25519SignatureBytes
                                   ? std::string()
                                   : MakeDownloadFolder(options_.downloadFolder);
    if (folder.empty()) {
        Fire(onError_);
        options_.prompts->ShowNotVerified();
        return;
    }
    const std::string path = folder + "/" + DownloadFileName(item.url);
    Http::GetResult result;
    {
        const Files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.Get() >= 0) {
            const auto cancelled = std::make_shared<std::atomic<bool>>(false);
            {
                // Reading stopping_ and publishing the flag under one lock leaves no gap: Cleanup
                // either ran before, and the flag starts out true, or runs later and finds the
                // flag to set.
                std::lock_guard lock(mutex_);
                *cancelled = stopping_;
                cancelDownload_ = cancelled;
            }
            options_.prompts->DownloadStarted(item.versionText, [cancelled] { *cancelled = true; });
            Http::GetRequest request;
            request.url = item.url;
            request.userAgent = appName_ + "/" + version_;
            request.timeoutMs = kDownloadTimeoutMs;
            // The length from the feed caps the body, and the test after the transfer wants
            // exactly that many bytes, so a short file is rejected before its signature is
            // checked.
            request.bodyLimit = item.length;
            request.caFile = options_.caFile;
            request.bodyFd = fd.Get();
            request.cancelled = [cancelled] { return cancelled->load(); };
            request.canceller = shutdown_;
            result = Http::Get(request);
            options_.prompts->DownloadEnded();
            std::lock_guard lock(mutex_);
            cancelDownload_.reset();
        }
    }
    const bool whole = result.completed && result.status == 200 && !result.limitReached &&
                       result.bodyBytes == item.length;
    // The descriptor used for writing is closed by now; FileVerifies opens the file again by path.
    if (whole && FileVerifies(path, publicKey_, signature)) {
        options_.prompts->ShowVerified(item.versionText, path);
        return;
    }
    // Every other outcome removes the folder with whatever arrived. The error code overload keeps
    // a failed removal from throwing out of the worker thread.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // A cancelled download shows no prompt, whether the user or a shutdown ended it.
    if (result.cancelled) {
        Fire(onCancelled_);
        return;
    }
    Fire(onError_);
    options_.prompts->ShowNotVerified();
}

}  // namespace Platform::Update
