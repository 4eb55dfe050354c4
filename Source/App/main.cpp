#include <cstdio>

#include "Logging/Logger.h"

int main() {
    Logging::Log("[Pondrell Screen][UI] starting");
    std::puts("Pondrell Screen: the network layer is not built yet.");
    return 0;
}
