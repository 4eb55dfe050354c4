// The display watcher alone, for the guard's tests: what the program is when started with the
// watcher's argument.
#include <cstdio>
#include <optional>

#include "ShareScreen/Display/DisplayWatcher.h"

int main(int argc, char** argv) {
    if (const std::optional<int> exitCode = ShareScreen::RunIfDisplayWatcher(argc, argv)) return *exitCode;
    std::fprintf(stderr, "started without the watcher's argument\n");
    return 2;
}
