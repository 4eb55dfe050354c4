#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace TestSupport {

// The message of the std::runtime_error that `action` throws, or `none` when it throws
// nothing; any other exception passes through.
inline std::string ErrorOf(const std::function<void()>& action, const std::string& none = "(no error)") {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return none;
}

}  // namespace TestSupport
