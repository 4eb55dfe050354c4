/*
 * Looks up entries of a layout that has been read, by name or by id, with a linear search. The
 * pointers lead into the layout's own vectors, so they end with the layout and with changes to
 * those vectors.
 */
#include "Platform/Display/DisplayTopology.h"

#include <algorithm>

namespace Platform::Display {

namespace {

// The first match, or null when nothing matches or the list is empty.
template <typename T, typename Match>
const T* FindIn(const std::vector<T>& items, Match match) {
    const auto it = std::find_if(items.begin(), items.end(), match);
    return it == items.end() ? nullptr : &*it;
}

}  // namespace

const OutputInfo* ScreenLayout::FindOutput(const std::string& name) const {
    return FindIn(outputs, [&](const OutputInfo& output) { return output.name == name; });
}

const OutputInfo* ScreenLayout::FindOutput(std::uint32_t id) const {
    return FindIn(outputs, [&](const OutputInfo& output) { return output.id == id; });
}

const CrtcInfo* ScreenLayout::FindCrtc(std::uint32_t id) const {
    return FindIn(crtcs, [&](const CrtcInfo& crtc) { return crtc.id == id; });
}

const MonitorArea* ScreenLayout::FindMonitor(const std::string& name) const {
    return FindIn(monitors, [&](const MonitorArea& monitor) { return monitor.name == name; });
}

}  // namespace Platform::Display
