/*
 * Ties a scratch folder to an object's life: the constructor makes it or throws, and the accessors
 * give paths inside it.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace TestSupport {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "pondrell-test") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, which then holds
        // the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("TempFolder: mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace TestSupport
