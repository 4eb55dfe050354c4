// The display helper's program with a stand-in device, for process tests. Never installed.
// PONDRELL_TEST_SWITCH_OFF_RESULT sets what the initial switch-off returns.
#include <cstdlib>
#include <memory>
#include <string>

#include "DisplayHelper/HelperMain.h"

namespace {

class StandInDevice final : public IVddRpcDevice {
public:
    explicit StandInDevice(int switchOffResult) : switchOffResult_(switchOffResult) {}
    int SetEnabled(bool enable) override { return enable ? 0 : switchOffResult_; }
    int PrepareMode(const DisplayControl::DisplayMode&) override { return 0; }

private:
    int switchOffResult_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* result = std::getenv("PONDRELL_TEST_SWITCH_OFF_RESULT");
    const int switchOffResult = result != nullptr ? std::atoi(result) : 0;
    return DisplayHelper::HelperMain(argc, argv, [switchOffResult] {
        return std::make_unique<StandInDevice>(switchOffResult);
    });
}
