#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The screen's outputs, CRTCs and modes as X RandR describes them, read and changed
// through one small interface so the virtual display's placement logic can run on a fake.
// Results are Win32 codes from the area's table: 0 success; 122 the configuration changed
// since it was read (read it again and retry); 1610 a configuration the server refused;
// 87 a value or combination it rejected; 31 a lost connection or anything else.
namespace Platform::Display {

inline constexpr std::uint32_t kNone = 0;

inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorConfigurationChanged = 122;
inline constexpr std::uint32_t kErrorBadConfiguration = 1610;

struct DisplayModeInfo {
    std::uint32_t id = kNone;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Dot clock / (htotal x vtotal), rounded to whole hertz.
    std::uint32_t frequency = 0;
};

struct OutputInfo {
    std::uint32_t id = kNone;
    // The output's name ("DUMMY1"): the device name the capture opens.
    std::string name;
    // The PONDRELL_ADAPTER and PONDRELL_MONITOR properties; empty when absent.
    std::string adapter;
    std::string monitor;
    bool connected = false;
    std::uint32_t crtc = kNone;
    std::vector<std::uint32_t> possibleCrtcs;
    std::vector<DisplayModeInfo> modes;
};

struct CrtcInfo {
    std::uint32_t id = kNone;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mode = kNone;  // kNone: switched off
    std::uint16_t rotation = 1;  // RandR's Rotate_0
    std::vector<std::uint32_t> outputs;

    bool Active() const { return mode != kNone; }
};

// A RandR 1.5 monitor: a named area of the screen, over outputs or (zero outputs) over
// nothing but screen.
struct MonitorArea {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t outputCount = 0;
};

// What the virtual display driver offers on the root window when no output is spare: the
// PONDRELL_ADAPTER and PONDRELL_MONITOR texts and the sizes of PONDRELL_MODES, all at 60 Hz
// (the modes carry no id). The monitor text is the name to give the area.
struct RootOffer {
    std::string adapter;
    std::string monitor;
    std::vector<DisplayModeInfo> modes;
};

struct ScreenLayout {
    // Passed back with every change, so a change made by someone else in between is noticed.
    std::uint32_t configTimestamp = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t primaryOutput = kNone;
    std::vector<OutputInfo> outputs;
    std::vector<CrtcInfo> crtcs;
    std::vector<MonitorArea> monitors;
    RootOffer rootOffer;

    const OutputInfo* FindOutput(const std::string& name) const;
    const OutputInfo* FindOutput(std::uint32_t id) const;
    const CrtcInfo* FindCrtc(std::uint32_t id) const;
    const MonitorArea* FindMonitor(const std::string& name) const;
};

class IDisplayTopology {
public:
    virtual ~IDisplayTopology() = default;
    virtual std::uint32_t Read(ScreenLayout& layout) = 0;
    // Every active CRTC must lie inside the new size.
    virtual std::uint32_t SetScreenSize(std::uint32_t width, std::uint32_t height) = 0;
    // Drives crtc.outputs with crtc.mode at (crtc.x, crtc.y); mode kNone switches it off.
    // The CRTC must lie inside the screen.
    virtual std::uint32_t SetCrtc(const CrtcInfo& crtc, std::uint32_t configTimestamp) = 0;
    // kNone clears the flag.
    virtual std::uint32_t SetPrimaryOutput(std::uint32_t output) = 0;
    // Adds (or replaces) a monitor of that name over the area, with no outputs.
    virtual std::uint32_t SetMonitor(const MonitorArea& area) = 0;
    // 0 also when there is no such monitor.
    virtual std::uint32_t DeleteMonitor(const std::string& name) = 0;
    // The virtual display's record of what it changed, kept on the screen itself (a root
    // window property) so that it outlives the program that wrote it. Empty when there is
    // none; at most kMaxRecordBytes.
    virtual std::uint32_t ReadRecord(std::string& text) = 0;
    // Replaces the record; empty text removes it.
    virtual std::uint32_t WriteRecord(const std::string& text) = 0;
};

inline constexpr std::size_t kMaxRecordBytes = 4096;

// A topology on its own X connection to `display` ($DISPLAY when empty), so RandR errors
// come back to the request that caused them. When the display cannot be opened every
// call answers 31.
std::unique_ptr<IDisplayTopology> CreateRandrTopology(const std::string& display = "");

}  // namespace Platform::Display
