// Test-only display-control client, copied by the tests as "PondrellScreen" where the
// helper expects its client. Never installed.
//
//   DisplayControlTestClient <endpoint> [<uid>]
//
// With a uid it drops to that user first. It reads commands from stdin, one a line, and
// answers each with the result as a decimal line:
//   enable <width> <height> <rate>
//   disable
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "DisplayControl/DisplayControl.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <endpoint> [<uid>]  (test-only client)\n", argv[0]);
        return 2;
    }
    if (argc == 3) {
        const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::perror("setuid");
            return 3;
        }
    }
    auto client = DisplayControl::CreateClient(argv[1], true);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        std::uint32_t result = 0;
        if (verb == "enable") {
            DisplayControl::DisplayMode mode;
            command >> mode.width >> mode.height >> mode.refreshRate;
            result = client->Enable(mode);
        } else if (verb == "disable") {
            result = client->Disable();
        } else {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
            return 2;
        }
        std::cout << result << std::endl;
    }
    return 0;
}
