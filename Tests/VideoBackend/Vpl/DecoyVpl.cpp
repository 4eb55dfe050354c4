// A library named like the dispatcher that records being loaded: the loader must never
// pick it up from the working folder or from LD_LIBRARY_PATH.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void RecordLoad() {
    if (const char* marker = std::getenv("PONDRELL_VPL_DECOY_MARKER")) {
        if (std::FILE* file = std::fopen(marker, "w")) std::fclose(file);
    }
}
