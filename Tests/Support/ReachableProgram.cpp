// A copy of a built program in a folder that every user can enter.
#include "Support/ReachableProgram.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

namespace TestSupport {

ReachableProgram::ReachableProgram(const std::filesystem::path& program) : path_(folder_ / program.filename()) {
    std::error_code error;
    std::filesystem::copy_file(program, path_, error);
    if (error || ::chmod(path_.c_str(), 0755) != 0 || ::chmod(folder_.Path().c_str(), 0755) != 0) {
        throw std::runtime_error("cannot copy " + program.string() + " to " + path_.string() + ": " + error.message());
    }
}

}  // namespace TestSupport
