// PondrellDisplayHelper: started by the display service with its stop and ready eventfds.
#include <memory>

#include "Common/Driver.h"
#include "DisplayHelper/HelperMain.h"

int main(int argc, char** argv) {
    return DisplayHelper::HelperMain(argc, argv, [] { return std::make_unique<Driver>(); });
}
