#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// A new folder under the system's temporary folder, removed with everything in it when
// the object is destroyed. Throws std::runtime_error when it cannot be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "pondrell-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace TestSupport
