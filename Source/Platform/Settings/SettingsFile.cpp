/*
 * Turns settings text into a map of sections holding typed values, answers typed lookups from it
 * and writes it back as text. Parse fills the map line by line and gives up at the first fault,
 * returning an object whose validity flag is off. The typed reads go through Find, which checks
 * that flag before it looks anything up, and then through one shared type check. Set accepts only
 * names and values that the line format can carry, which lets Format write them without any
 * escaping.
 */
#include "Platform/Settings/SettingsFile.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace Platform::Settings {

namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool ParseDecimal(std::string_view digits, std::uint64_t max, std::uint64_t& value) {
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // from_chars reports a number beyond 64 bits as an error, so the comparison with max matters
    // for narrower types: 4294967296 converts cleanly but is refused for a dword. The output may
    // already be written when this returns false.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() && value <= max;
}

// Splits at the first colon, so later ones belong to the value: "sz:a:b" gives the text "a:b". The
// type words are matched exactly, and "DWORD:1" is refused.
bool ParseValue(std::string_view typed, SettingValue& value) {
    const auto colon = typed.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view type = typed.substr(0, colon);
    const std::string_view body = typed.substr(colon + 1);
    if (type == "dword") {
        value.type = ValueType::Dword;
        return ParseDecimal(body, std::numeric_limits<std::uint32_t>::max(), value.number);
    }
    if (type == "qword") {
        value.type = ValueType::Qword;
        return ParseDecimal(body, std::numeric_limits<std::uint64_t>::max(), value.number);
    }
    if (type == "sz") {
        value.type = ValueType::String;
        value.text = std::string(body);
        return true;
    }
    return false;
}

// Tests the status before the type, because a lookup that found nothing leaves the default type in
// place. Callers pass the value already converted; for a wrong type it is dropped here.
template <typename T>
ReadResult<T> Typed(ReadStatus status, const SettingValue& found, ValueType wanted, T value) {
    if (status != ReadStatus::Value) return {status, T{}};
    if (found.type != wanted) return {ReadStatus::WrongType, T{}};
    return {ReadStatus::Value, std::move(value)};
}

}  // namespace

// Keys that differ only in ASCII case are equal to the maps, which is how "Name" and "NAME" count
// as duplicates in Parse and as one entry in Set.
bool SettingsFile::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

SettingsFile SettingsFile::Unreadable() {
    SettingsFile file;
    file.valid_ = false;
    return file;
}

SettingsFile SettingsFile::Parse(std::string_view text) {
    if (text.size() > kMaxBytes) return Unreadable();
    SettingsFile file;
    Section* section = nullptr;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline; emptying the rest then ends the loop.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;

        if (trimmed.front() == '[') {
            // Three characters is the shortest header, as in "[a]"; "[]" is refused. Spaces inside
            // the brackets stay part of the name.
            if (trimmed.size() < 3 || trimmed.back() != ']') return Unreadable();
            const auto [it, added] =
                file.sections_.try_emplace(std::string(trimmed.substr(1, trimmed.size() - 2)));
            if (!added) return Unreadable();
            // Map nodes do not move when other sections are added, so this pointer stays good
            // until the next header replaces it.
            section = &it->second;
            continue;
        }
        // Searches the untrimmed line so that trailing spaces of an sz value survive. Only the
        // first '=' separates: "Name=sz:a=b" holds "a=b".
        const auto equals = line.find('=');
        if (section == nullptr || equals == std::string_view::npos) return Unreadable();
        const std::string_view name = Trim(line.substr(0, equals));
        SettingValue value;
        // Spaces may stand before the type; the text of an sz value is kept as written.
        std::string_view typed = line.substr(equals + 1);
        while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
        if (name.empty() || !ParseValue(typed, value)) return Unreadable();
        if (!section->try_emplace(std::string(name), std::move(value)).second) return Unreadable();
    }
    return file;
}

// Writes to the output only when it returns Value. A default-constructed file is valid but empty,
// so it answers NotFound, not Error.
ReadStatus SettingsFile::Find(std::string_view section, std::string_view name, SettingValue& value) const {
    if (!valid_) return ReadStatus::Error;
    const auto s = sections_.find(std::string(section));
    if (s == sections_.end()) return ReadStatus::NotFound;
    const auto v = s->second.find(std::string(name));
    if (v == s->second.end()) return ReadStatus::NotFound;
    value = v->second;
    return ReadStatus::Value;
}

ReadResult<std::uint32_t> SettingsFile::ReadDword(std::string_view section, std::string_view name) const {
    SettingValue found;
    const ReadStatus status = Find(section, name, found);
    return Typed(status, found, ValueType::Dword, static_cast<std::uint32_t>(found.number));
}

ReadResult<std::uint64_t> SettingsFile::ReadQword(std::string_view section, std::string_view name) const {
    SettingValue found;
    const ReadStatus status = Find(section, name, found);
    return Typed(status, found, ValueType::Qword, found.number);
}

ReadResult<std::string> SettingsFile::ReadString(std::string_view section, std::string_view name) const {
    SettingValue found;
    const ReadStatus status = Find(section, name, found);
    return Typed(status, found, ValueType::String, found.text);
}

namespace {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A name starting with '#' or ';' would be skipped as a comment when read back, and one starting
// with '[' would be taken for a header.
bool CanHoldName(std::string_view name) {
    return !name.empty() && Trim(name) == name && name.find('=') == std::string_view::npos && !HasLineBreak(name) &&
           name.front() != '#' && name.front() != ';' && name.front() != '[';
}

bool CanHoldValue(const SettingValue& value) {
    switch (value.type) {
        // A larger number would be written without complaint, but Parse would then reject the
        // whole file.
        case ValueType::Dword: return value.number <= std::numeric_limits<std::uint32_t>::max();
        case ValueType::Qword: return true;
        case ValueType::String: return !HasLineBreak(value.text);
    }
    return false;
}

}  // namespace

bool SettingsFile::Set(std::string_view section, std::string_view name, const SettingValue& value) {
    if (!valid_ || section.empty() || HasLineBreak(section) || Trim(section) != section || !CanHoldName(name) ||
        !CanHoldValue(value)) {
        return false;
    }
    // Indexing creates a missing section, so the checks must come first for a refusal to leave the
    // map unchanged.
    sections_[std::string(section)][std::string(name)] = value;
    return true;
}

// Output follows the maps' case-blind order, not the order of the parsed text. An unreadable file
// has no sections and gives empty text, so check IsValid before saving the result over an existing
// file.
std::string SettingsFile::Format() const {
    std::string text;
    for (const auto& [section, values] : sections_) {
        text += "[" + section + "]\n";
        for (const auto& [name, value] : values) {
            text += name + "=";
            switch (value.type) {
                case ValueType::Dword: text += "dword:" + std::to_string(value.number); break;
                case ValueType::Qword: text += "qword:" + std::to_string(value.number); break;
                case ValueType::String: text += "sz:" + value.text; break;
            }
            text += "\n";
        }
    }
    return text;
}

}  // namespace Platform::Settings
