// The text of the record an Extend keeps on the screen: writing it and reading it back strictly.
#include "ExtendRecord.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "Platform/Display/DisplayTopology.h"

namespace ShareScreen {

namespace {

// Compared as a whole line when read, so a record with any other first line is refused.
constexpr char kHeader[] = "pondrell-extend-record 1";
// Output and monitor names are short; a longer one is no name this program wrote.
constexpr std::size_t kMaxNameBytes = 256;
// A screen has a few dozen CRTCs at most.
constexpr std::size_t kMaxMoves = 32;

std::string Flag(bool value) { return value ? "1" : "0"; }

// The line's words after its key, which must be `key`; none when the key differs.
bool Words(const std::string& line, const std::string& key, std::vector<std::string>& words) {
    std::istringstream in(line);
    std::string first;
    if (!(in >> first) || first != key) return false;
    words.clear();
    for (std::string word; in >> word;) words.push_back(word);
    // One blank between words, nothing around them: the form FormatExtendRecord writes.
    std::string joined = key;
    for (const std::string& word : words) joined += " " + word;
    // Reading with >> skips extra blanks and tabs, so they show up only here: "outputOn  1" with
    // two blanks joins to "outputOn 1" and is refused. A key alone passes with no words, which
    // "moved" needs when no output moved.
    return joined == line;
}

template <typename T>
bool Number(const std::string& word, T& value) {
    const char* end = word.data() + word.size();
    const auto [at, error] = std::from_chars(word.data(), end, value);
    // The whole word must be used up and fit the type: "12x" stops early, and "-1" fails for an
    // unsigned field.
    return error == std::errc() && at == end;
}

bool Flags(const std::string& line, const std::string& key, bool& value) {
    std::vector<std::string> words;
    if (!Words(line, key, words) || words.size() != 1 || (words[0] != "0" && words[0] != "1")) return false;
    value = words[0] == "1";
    return true;
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    for (const char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
        // negative there and count as control characters. A line break in a name would upset the
        // line layout of the record.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Writes nine lines in a fixed order, and ParseExtendRecord finds each by its index, so a line
// added, dropped or moved here must change there too.
std::string FormatExtendRecord(const ExtendRecord& record) {
    const AttachChanges& c = record.changes;
    std::ostringstream out;
    out << kHeader << "\n"
        << "device " << record.deviceName << "\n"
        << "monitorArea " << Flag(c.monitorArea) << "\n"
        << "outputOn " << Flag(c.outputOn) << "\n"
        << "screenGrown " << Flag(c.screenGrown) << "\n"
        << "screenFitted " << Flag(c.screenFitted) << "\n"
        << "sizeBefore " << c.widthBefore << " " << c.heightBefore << "\n"
        << "moved";
    // Each number brings its own leading blank, so the line never ends in one, which Words would
    // refuse. CRTC 63 going from (0,0) to (1280,0) adds " 63 0 0 1280 0".
    for (const OutputMove& move : c.moved) {
        out << " " << move.crtc << " " << move.from.x << " " << move.from.y << " " << move.to.x << " " << move.to.y;
    }
    out << "\n"
        << "flaggedPrimary " << c.flaggedPrimary << "\n";
    return out.str();
}

bool ParseExtendRecord(const std::string& text, ExtendRecord& record) {
    // The final line break shows that the text was not cut short. Without this test,
    // "flaggedPrimary 123" cut to "flaggedPrimary 12" would still parse, with a wrong number.
    if (text.size() > Platform::Display::kMaxRecordBytes || text.empty() || text.back() != '\n') return false;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() != 9 || lines[0] != kHeader) return false;

    // Filled apart from the caller's record, which is therefore left untouched when a later line
    // fails.
    ExtendRecord parsed;
    const std::string devicePrefix = "device ";
    if (!lines[1].starts_with(devicePrefix)) return false;
    // Taken as the rest of the line rather than through Words, so a name may contain blanks, even
    // several in a row.
    parsed.deviceName = lines[1].substr(devicePrefix.size());
    if (!ValidName(parsed.deviceName)) return false;
    AttachChanges& c = parsed.changes;
    if (!Flags(lines[2], "monitorArea", c.monitorArea) || !Flags(lines[3], "outputOn", c.outputOn) ||
        !Flags(lines[4], "screenGrown", c.screenGrown) || !Flags(lines[5], "screenFitted", c.screenFitted)) {
        return false;
    }
    std::vector<std::string> words;
    if (!Words(lines[6], "sizeBefore", words) || words.size() != 2 || !Number(words[0], c.widthBefore) ||
        !Number(words[1], c.heightBefore)) {
        return false;
    }
    // Five numbers make a move, so at most 160 words are accepted; none at all is valid and means
    // no output moved.
    if (!Words(lines[7], "moved", words) || words.size() % 5 != 0 || words.size() / 5 > kMaxMoves) {
        return false;
    }
    for (std::size_t at = 0; at < words.size(); at += 5) {
        OutputMove move;
        if (!Number(words[at], move.crtc) || !Number(words[at + 1], move.from.x) ||
            !Number(words[at + 2], move.from.y) || !Number(words[at + 3], move.to.x) ||
            !Number(words[at + 4], move.to.y)) {
            return false;
        }
        c.moved.push_back(move);
    }
    if (!Words(lines[8], "flaggedPrimary", words) || words.size() != 1 || !Number(words[0], c.flaggedPrimary)) {
        return false;
    }
    // Reached only when all nine lines passed, so the caller gets a complete record or none.
    record = std::move(parsed);
    return true;
}

}  // namespace ShareScreen
