#pragma once

#include "Common/DisplayMode.h"

// The display helper's view of the virtual display driver's device: switch it, and write a
// display mode into the driver's settings file. Results are Win32 codes, 0 on success.
class IVddRpcDevice {
public:
    virtual ~IVddRpcDevice() = default;
    virtual int SetEnabled(bool enable) = 0;
    virtual int PrepareMode(const DisplayControl::DisplayMode& mode) = 0;
};
