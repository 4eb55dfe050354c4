// Test-only client that extends the screen through the virtual display on the helper's real
// endpoint, copied by the tests as "PondrellScreen" beside the helper. Never installed.
//
//   VirtualDisplayTestClient <X display>
//
// It reads commands from stdin, one a line:
//   attach <width> <height> <placement>   answered "attached <output>" or "failed <error>"
//   detach                                answered "detached"
// End of input detaches and ends the program.
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "Platform/Text/Utf.h"
#include "ShareScreen/Display/VirtualDisplay.h"
#include "Support/LogCapture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <X display>  (test-only client)\n", argv[0]);
        return 2;
    }
    ::setenv("DISPLAY", argv[1], 1);
    // Keeps the program's log out of the user's folders.
    const TestSupport::LogCapture log;
    const auto display = ShareScreen::CreateVddDisplay();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        if (verb == "attach") {
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            std::uint32_t placement = 0;
            command >> width >> height >> placement;
            if (display->Attach(width, height, placement)) {
                std::cout << "attached " << Platform::Text::WideToUtf8(display->DeviceName()) << std::endl;
            } else {
                std::cout << "failed " << display->LastError() << std::endl;
            }
        } else if (verb == "detach") {
            display->Detach();
            std::cout << "detached" << std::endl;
        } else {
            std::fprintf(stderr, "unknown command: %s\n", line.c_str());
            return 2;
        }
    }
    return 0;
}
