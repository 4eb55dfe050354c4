#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Platform::Settings {

enum class ValueType { Dword, Qword, String };

struct SettingValue {
    ValueType type = ValueType::String;
    std::uint64_t number = 0;  // Dword and Qword
    std::string text;          // String
};

// What a typed read finds: the value, no such file, section or value, a value of another
// type, or a file that could not be read or parsed.
enum class ReadStatus { Value, NotFound, WrongType, Error };

template <typename T>
struct ReadResult {
    ReadStatus status = ReadStatus::NotFound;
    T value{};
};

// A typed settings file, the stand-in for a registry hive:
//
//     [Software\PondrellScreen]
//     ShowVideoInfo=dword:1
//     SuccessfulMirrorCount=qword:5
//     Name=sz:any text to the end of the line
//
// dword and qword take decimal digits only; blank lines and lines starting with '#' or ';'
// are ignored. Section and value names compare without regard to ASCII case, as registry
// names do. One fault anywhere (a line of no known form, a value before any section, a
// number out of range, a section or value named twice) makes the whole file unparsable:
// every read then reports Error rather than a value guessed from half a file.
class SettingsFile {
public:
    // Files larger than this are refused as unparsable.
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    SettingsFile() = default;

    static SettingsFile Parse(std::string_view text);
    // A file that could not be read: every read reports Error.
    static SettingsFile Unreadable();

    bool IsValid() const { return valid_; }

    ReadStatus Find(std::string_view section, std::string_view name, SettingValue& value) const;
    ReadResult<std::uint32_t> ReadDword(std::string_view section, std::string_view name) const;
    ReadResult<std::uint64_t> ReadQword(std::string_view section, std::string_view name) const;
    ReadResult<std::string> ReadString(std::string_view section, std::string_view name) const;

    // Sets a value (adding its section when new); a value of the same name, in any case,
    // is replaced and keeps its written name. False, with nothing changed, for what the
    // format cannot hold: an empty or multi-line section, a name that is empty, holds '='
    // or a line break or would be read back differently, a dword above 0xFFFFFFFF, or text
    // with a line break.
    bool Set(std::string_view section, std::string_view name, const SettingValue& value);
    // The file's text in the parsed form: every section and value, one a line (comments and
    // blank lines are not kept).
    std::string Format() const;

private:
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Section = std::map<std::string, SettingValue, NoCaseLess>;

    bool valid_ = true;
    std::map<std::string, Section, NoCaseLess> sections_;
};

}  // namespace Platform::Settings
