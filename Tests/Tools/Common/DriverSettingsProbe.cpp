// Applies a display mode to the driver's settings file as the helper does, for process tests
// in the tool sandbox: "<width> <height>" → prints "result=<code> changed=<0|1>".
#include <cstdio>
#include <cstdlib>

#include "Common/DriverSettings.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <width> <height>\n", argv[0]);
        return 2;
    }
    const DisplayControl::DisplayMode mode{std::atoi(argv[1]), std::atoi(argv[2]), 60};
    bool changed = false;
    const int result = MakeDriverSettings()->Apply(mode, &changed);
    std::printf("result=%d changed=%d\n", result, changed ? 1 : 0);
    return 0;
}
