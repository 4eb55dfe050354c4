#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Platform {

// An owned handle of a shared library that was loaded by absolute path only.
// A bare or relative name is refused: dlopen would then honour LD_LIBRARY_PATH, the
// caller's RUNPATH, the loader cache and, for relative paths, the working folder.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Empty (false) when the path is not absolute, not a regular file, or fails to load.
    static SharedLibrary Open(const std::filesystem::path& absolutePath);

    explicit operator bool() const { return handle_ != nullptr; }
    const std::filesystem::path& path() const { return path_; }

    // Null when the name is not exported.
    void* Symbol(const char* name) const;

    void Reset();

private:
    void* handle_ = nullptr;
    std::filesystem::path path_;
};

// Where the program may load optional run-time libraries from: its own folder first,
// then fixed system library folders. Process-wide, like the loader it stands in for;
// tests install their own for a scope.
struct LibraryFolders {
    std::filesystem::path programFolder;
    std::vector<std::filesystem::path> systemFolders;
};

// The installed override, else the running executable's folder and the system folders.
LibraryFolders CurrentLibraryFolders();

// The folder of the running executable (through procfs), empty when it cannot be read.
std::filesystem::path ExecutableFolder();

// The distribution's multiarch library folders, then the generic ones.
std::vector<std::filesystem::path> SystemLibraryFolders();

class ScopedLibraryFolders {
public:
    explicit ScopedLibraryFolders(LibraryFolders folders);
    ~ScopedLibraryFolders();
    ScopedLibraryFolders(const ScopedLibraryFolders&) = delete;
    ScopedLibraryFolders& operator=(const ScopedLibraryFolders&) = delete;

private:
    bool hadPrevious_ = false;
    LibraryFolders previous_;
};

}  // namespace Platform
