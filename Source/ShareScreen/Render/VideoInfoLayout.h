#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/Render/Backend.h"

namespace ShareScreen {

// value × numerator / denominator, rounded to the nearest integer.
int MulDiv(int value, int numerator, int denominator);

// Width in pixels of one line of UTF-8 text in the panel's font.
using MeasureText = std::function<int(const std::string& utf8)>;

// The text broken at its line feeds, and each paragraph word-wrapped at spaces into at
// most maxWidth pixels; a word wider than that keeps a line of its own.
std::vector<std::string> WrapText(const std::string& utf8, int maxWidth, const MeasureText& measure);

struct VideoInfoPanelLayout {
    Platform::Render::Rect rect;        // in the render window's client area
    int padding = 0;                    // between the panel's edge and its text
    std::vector<std::string> lines;     // the wrapped text, top to bottom
};

// The panel in the top-right corner of a client area, sized to its text at `dpi` and never
// wider or taller than the client less the margins.
VideoInfoPanelLayout LayoutVideoInfoPanel(const std::string& utf8, int clientWidth, int clientHeight, unsigned dpi,
                                          int lineSkip, const MeasureText& measure);

}  // namespace ShareScreen
