// The video information panel's layout: wrapped lines, its size and place in the window.
#include "VideoInfoLayout.h"

#include <algorithm>
#include <cstdint>

namespace ShareScreen {

// Adding half the denominator, with the sign of the quotient, turns C++'s truncation into rounding
// with halves away from zero: 5 × 1 / 2 gives 3 and -5 × 1 / 2 gives -3. The 64-bit product cannot
// overflow; a zero denominator gives -1.
int MulDiv(int value, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(value) * numerator;
    const std::int64_t half = (product >= 0) == (denominator > 0) ? denominator / 2 : -denominator / 2;
    return static_cast<int>((product + half) / denominator);
}

namespace {

// The result has at least one line: empty text gives one empty line, and a trailing line feed adds
// an empty last line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

std::string TrimTrailingSpaces(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Fills lines greedily, measuring the whole candidate line each time rather than adding up word
// widths. An empty or all-space paragraph still yields one empty line, which keeps blank lines in
// the panel.
void WrapParagraph(const std::string& paragraph, int maxWidth, const MeasureText& measure,
                   std::vector<std::string>& lines) {
    // The paragraph's leading spaces stay on its first line; a wrapped line starts at a word.
    std::string line = paragraph.substr(0, std::min(paragraph.size(), paragraph.find_first_not_of(' ')));
    // Until the line holds a word, the next one is accepted whatever its width. Without this, an
    // overlong first word would push an empty line ahead of itself.
    bool lineHasWord = false;
    std::size_t position = line.size();
    while (position < paragraph.size()) {
        const std::size_t wordStart = paragraph.find_first_not_of(' ', position);
        if (wordStart == std::string::npos) break;
        const std::size_t wordEnd = std::min(paragraph.size(), paragraph.find(' ', wordStart));
        const std::string word = paragraph.substr(wordStart, wordEnd - wordStart);
        // Takes the original run of spaces between the words, so the label columns stay aligned
        // where no break falls.
        const std::string candidate = line + paragraph.substr(position, wordStart - position) + word;
        if (!lineHasWord || measure(candidate) <= maxWidth) {
            line = candidate;
        } else {
            lines.push_back(TrimTrailingSpaces(line));
            line = word;
        }
        lineHasWord = true;
        position = wordEnd;
    }
    lines.push_back(TrimTrailingSpaces(line));
}

}  // namespace

std::vector<std::string> WrapText(const std::string& utf8, int maxWidth, const MeasureText& measure) {
    std::vector<std::string> lines;
    for (const auto& paragraph : SplitLines(utf8)) WrapParagraph(paragraph, maxWidth, measure, lines);
    return lines;
}

VideoInfoPanelLayout LayoutVideoInfoPanel(const std::string& utf8, int clientWidth, int clientHeight, unsigned dpi,
                                          int lineSkip, const MeasureText& measure) {
    const int scale = static_cast<int>(dpi);
    const int margin = MulDiv(8, scale, 96);
    VideoInfoPanelLayout layout;
    layout.padding = MulDiv(6, scale, 96);
    // The one-line width of a text with line feeds is that of its widest line.
    int textWidth = 0;
    // Measured before wrapping, so the panel is only as wide as its text needs; lines wrap only
    // when the client area is narrower than that.
    for (const auto& line : SplitLines(utf8)) textWidth = std::max(textWidth, measure(line));
    const int width = std::min(std::max(1, textWidth + 2 * layout.padding), std::max(1, clientWidth - 2 * margin));
    layout.lines = WrapText(utf8, std::max(1, width - 2 * layout.padding), measure);
    const int textHeight = static_cast<int>(layout.lines.size()) * lineSkip;
    // The limit shrinks the rectangle alone; layout.lines still holds every wrapped line, even
    // those beyond the panel's height.
    const int height = std::min(std::max(1, textHeight + 2 * layout.padding), std::max(1, clientHeight - 2 * margin));
    // At 96 dpi, a 300-pixel panel in a 1920-pixel client starts at x = 1920 - 300 - 8 = 1612.
    layout.rect = {std::max(0, clientWidth - width - margin), margin, width, height};
    return layout;
}

}  // namespace ShareScreen
