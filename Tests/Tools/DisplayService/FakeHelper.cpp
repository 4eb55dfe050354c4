// Stand-ins for the display helper in the service's launch-loop tests, never installed.
// What it does depends on the name it runs under (tests link it under these names):
//   exits-at-once   exits with 5
//   never-ready     waits for its stop eventfd (3), then exits 0
//   ready           signals its ready eventfd (4), waits for its stop eventfd, exits 0
//   ignores-stop    never ready, ignores SIGTERM and its stop eventfd
//   reports         writes its descriptors and environment into its folder, exits 0
//   PondrellDisplayHelper  as "ready", after writing its pid to "helper.pid" in its folder
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void WaitForStop() {
    std::uint64_t value = 0;
    (void)!::read(3, &value, sizeof value);
}

int Report() {
    FILE* fds = std::fopen("fds", "w");
    DIR* folder = ::opendir("/proc/self/fd");
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own && std::atoi(entry->d_name) != ::fileno(fds)) {
            std::fprintf(fds, "%s\n", entry->d_name);
        }
    }
    ::closedir(folder);
    std::fclose(fds);
    FILE* environment = std::fopen("environment", "w");
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::fprintf(environment, "%s\n", *variable);
    }
    std::fclose(environment);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    if (argc != 3 || std::string(argv[1]) != "3" || std::string(argv[2]) != "4") {
        return 2;
    }
    if (name == "exits-at-once") {
        return 5;
    }
    if (name == "never-ready") {
        WaitForStop();
        return 0;
    }
    if (name == "PondrellDisplayHelper") {
        FILE* pid = std::fopen("helper.pid", "w");
        std::fprintf(pid, "%d\n", static_cast<int>(::getpid()));
        std::fclose(pid);
    }
    if (name == "ready" || name == "PondrellDisplayHelper") {
        const std::uint64_t one = 1;
        (void)!::write(4, &one, sizeof one);
        WaitForStop();
        return 0;
    }
    if (name == "ignores-stop") {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) {
            ::pause();
        }
    }
    if (name == "reports") {
        return Report();
    }
    return 2;
}
