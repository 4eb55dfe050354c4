/*
 * Loads shared libraries through dlopen and supplies the folders to look for them in. A
 * SharedLibrary owns one dlopen handle, passes it on when moved and closes it in Reset, which the
 * destructor and move assignment both use. CurrentLibraryFolders returns a copy of the installed
 * override, or works the folders out afresh when there is none. ScopedLibraryFolders installs an
 * override and puts the earlier one back when destroyed, so nested scopes must end in reverse
 * order. The override belongs to the whole process and is read and written under OverrideMutex.
 */
#include "Platform/Library/SharedLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace Platform {

namespace {

std::mutex& OverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<LibraryFolders>& Override() {
    static std::optional<LibraryFolders> folders;
    return folders;
}

}  // namespace

SharedLibrary::~SharedLibrary() { Reset(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        // The library held until now must be closed first, since overwriting handle_ would leak
        // it.
        Reset();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

SharedLibrary SharedLibrary::Open(const std::filesystem::path& absolutePath) {
    SharedLibrary library;
    if (!absolutePath.is_absolute()) return library;
    std::error_code error;
    // The error_code overload turns a failed lookup into false instead of an exception.
    if (!std::filesystem::is_regular_file(absolutePath, error)) return library;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace of later loads.
    library.handle_ = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ != nullptr) library.path_ = absolutePath;
    return library;
}

void* SharedLibrary::Symbol(const char* name) const {
    // On glibc a null handle equals RTLD_DEFAULT, so without this check dlsym would search the
    // global symbols of the process.
    if (handle_ == nullptr) return nullptr;
    return dlsym(handle_, name);
}

void SharedLibrary::Reset() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
    path_.clear();
}

std::filesystem::path ExecutableFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) return {};
    return executable.parent_path();
}

std::vector<std::filesystem::path> SystemLibraryFolders() {
    std::vector<std::filesystem::path> folders;
#if defined(__x86_64__)
    folders.emplace_back("/usr/lib/x86_64-linux-gnu");
    folders.emplace_back("/lib/x86_64-linux-gnu");
#elif defined(__aarch64__)
    folders.emplace_back("/usr/lib/aarch64-linux-gnu");
    folders.emplace_back("/lib/aarch64-linux-gnu");
#endif
    folders.emplace_back("/usr/lib");
    folders.emplace_back("/lib");
    return folders;
}

LibraryFolders CurrentLibraryFolders() {
    {
        std::lock_guard lock(OverrideMutex());
        // The return value is copied before the lock is released, so a scope ending on another
        // thread cannot change it midway.
        if (Override()) return *Override();
    }
    return LibraryFolders{ExecutableFolder(), SystemLibraryFolders()};
}

ScopedLibraryFolders::ScopedLibraryFolders(LibraryFolders folders) {
    std::lock_guard lock(OverrideMutex());
    if (Override()) {
        hadPrevious_ = true;
        previous_ = *Override();
    }
    Override() = std::move(folders);
}

ScopedLibraryFolders::~ScopedLibraryFolders() {
    std::lock_guard lock(OverrideMutex());
    if (hadPrevious_) {
        Override() = std::move(previous_);
    } else {
        Override().reset();
    }
}

}  // namespace Platform
