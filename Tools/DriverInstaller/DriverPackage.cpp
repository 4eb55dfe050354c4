// Reading the virtual display driver's package file (INF format) and checking what it installs.
#include "DriverInstaller/DriverPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Common/UniqueFd.h"
#include "Platform/Devices/DeviceRecord.h"
#include "Platform/Errors/Win32Errors.h"

namespace DriverInstaller {
namespace {

using Platform::Devices::EqualNoCase;

constexpr std::uint32_t kErrorFileNotFound = 2;

// Part of a key or field as written: quoted text is taken as it stands, unquoted text has
// its %tokens% replaced.
struct Piece {
    std::string text;
    bool quoted = false;
};
using Token = std::vector<Piece>;

// One line of a section. key is unset when the line has no '=' that ends a key; fields holds at
// least one token after SplitEntry, though that token may be empty. The line A=b, "c" gives the
// key A and the fields b and c.
struct Entry {
    std::optional<Token> key;
    std::vector<Token> fields;
};

// Changes ASCII letters only, whatever the locale, and yields the form in which section names are
// stored and looked up.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Drops the blanks around a token's unquoted ends.
void Trim(Token& token) {
    // An unquoted piece that was all blanks is removed and the next one is tried, until text or a
    // quoted piece is met. Blanks inside quotes therefore stay, even at the ends.
    while (!token.empty() && !token.front().quoted) {
        std::string& text = token.front().text;
        std::size_t start = 0;
        while (start < text.size() && IsBlank(text[start])) ++start;
        text.erase(0, start);
        if (!text.empty()) break;
        token.erase(token.begin());
    }
    while (!token.empty() && !token.back().quoted) {
        std::string& text = token.back().text;
        while (!text.empty() && IsBlank(text.back())) text.pop_back();
        if (!text.empty()) break;
        token.pop_back();
    }
}

// The parsed package: entries by lowercased section name, in file order. Tokens are kept as
// written and substituted only when read, so [Strings] may follow the sections that use it.
// Pointers from Section lead into sections_ and stay good as long as the package lives and is not
// parsed again.
class Package {
public:
    // False on a line that is not INF.
    bool Parse(std::string_view text) {
        // A UTF-8 byte order mark would otherwise count as an entry ahead of the first section and
        // fail the parse.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        // Also turns away a file saved as UTF-16, whose ASCII characters carry zero bytes.
        if (text.find('\0') != std::string_view::npos) return false;
        std::optional<std::string> section;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // A last line without a line feed has no end position, so all the remaining text is
            // taken and the loop ends.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!ParseLine(line, section)) return false;
        }
        return true;
    }

    std::vector<Entry>* Section(std::string_view name) {
        const auto found = sections_.find(Lower(name));
        return found == sections_.end() ? nullptr : &found->second;
    }

    // The token's text with the [Strings] entries put in.
    std::string Text(const Token& token) {
        std::string text;
        // Each piece is substituted by itself, so a %token% interrupted by quotes is not put
        // together.
        for (const Piece& piece : token) text += piece.quoted ? piece.text : Substitute(piece.text);
        return text;
    }

    // The first field of the section's entry with this key, substituted; empty when missing.
    std::optional<std::string> Value(std::string_view sectionName, std::string_view key) {
        std::vector<Entry>* section = Section(sectionName);
        if (section == nullptr) return std::nullopt;
        // The first entry with the key wins and later duplicates are ignored. No such entry gives
        // nullopt, while a key with an empty value gives an empty string.
        for (const Entry& entry : *section) {
            if (entry.key && EqualNoCase(Text(*entry.key), key)) {
                return entry.fields.empty() ? std::string() : Text(entry.fields.front());
            }
        }
        return std::nullopt;
    }

private:
    bool ParseLine(std::string_view line, std::optional<std::string>& section) {
        std::size_t start = 0;
        while (start < line.size() && IsBlank(line[start])) ++start;
        if (start == line.size() || line[start] == ';') return true;
        if (line[start] == '[') {
            const std::size_t close = line.find(']', start);
            if (close == std::string_view::npos || close == start + 1) return false;
            // After the closing bracket only blanks or a comment may follow.
            for (std::size_t rest = close + 1; rest < line.size() && line[rest] != ';'; ++rest) {
                if (!IsBlank(line[rest])) return false;
            }
            section = Lower(line.substr(start + 1, close - start - 1));
            // Naming the section creates it even if no entry follows, so Section finds it; a
            // repeated name keeps its earlier entries.
            sections_[*section];
            return true;
        }
        // An entry ahead of the first section header belongs nowhere and makes the text invalid.
        if (!section) return false;
        Entry entry;
        if (!SplitEntry(line.substr(start), entry)) return false;
        sections_[*section].push_back(std::move(entry));
        return true;
    }

    // key = field, field, ...   (or the fields alone); false on an unclosed quote.
    static bool SplitEntry(std::string_view line, Entry& entry) {
        // Starts with one empty token, so that append has a place to write to and a line gives at
        // least one field.
        std::vector<Token> tokens(1);
        bool keyEnded = false;
        bool inQuotes = false;
        const auto append = [&tokens](char c, bool quoted) {
            Token& token = tokens.back();
            // A new piece begins whenever the quoting changes: a"b"c becomes three pieces, of
            // which only the middle one is exempt from substitution.
            if (token.empty() || token.back().quoted != quoted) token.push_back({std::string(), quoted});
            token.back().text += c;
        };
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (inQuotes) {
                if (c != '"') {
                    append(c, true);
                } else if (i + 1 < line.size() && line[i + 1] == '"') {
                    // Two quotes inside a quoted string stand for one: "a""b" reads as a"b. The
                    // second is skipped so that it does not close the string.
                    append('"', true);
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else if (c == '"') {
                inQuotes = true;
                // An empty quoted string is still a quoted piece.
                tokens.back().push_back({std::string(), true});
            } else if (c == ';') {
                break;
            } else if (c == '=' && !keyEnded && tokens.size() == 1) {
                // Only the first '=' ahead of any comma ends the key. A=b=c has the key A and the
                // field b=c, while a, b=c has no key and two fields.
                keyEnded = true;
                entry.key = std::move(tokens.back());
                // The moved-from token has no defined content, so it is replaced before the first
                // field is collected in it.
                tokens.back() = Token();
            } else if (c == ',') {
                tokens.emplace_back();
            } else {
                append(c, false);
            }
        }
        if (inQuotes) return false;
        if (entry.key) Trim(*entry.key);
        // Trimming waits until the whole line is split, as only then is it known which blanks
        // stand at a token's ends.
        for (Token& token : tokens) Trim(token);
        entry.fields = std::move(tokens);
        return true;
    }

    // Replaces %name% from left to right. With Name="Disk" in [Strings], 50%% of %Name% becomes
    // 50% of Disk. A '%' with no partner is copied as it is, and an unknown name stays in the text
    // with both its signs.
    std::string Substitute(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
            if (close == std::string::npos) {
                out += text[i];
                continue;
            }
            const std::string name = text.substr(i + 1, close - i - 1);
            if (name.empty()) {
                out += '%';
            } else if (const std::optional<std::string> value = StringEntry(name)) {
                out += *value;
            } else {
                out += text.substr(i, close - i + 1);
            }
            // Moves to the closing '%', which the loop then steps over. The inserted value goes
            // straight to out and is not scanned again.
            i = close;
        }
        return out;
    }

    // [Strings] values are taken as written: they are not substituted again.
    std::optional<std::string> StringEntry(std::string_view name) {
        std::vector<Entry>* strings = Section("Strings");
        if (strings == nullptr) return std::nullopt;
        for (const Entry& entry : *strings) {
            if (!entry.key || entry.fields.empty()) continue;
            std::string key;
            // The pieces are joined directly and not through Text, which would come back here by
            // way of Substitute; an entry such as %A%=x would then recurse without end.
            for (const Piece& piece : *entry.key) key += piece.text;
            if (!EqualNoCase(key, name)) continue;
            std::string value;
            // Only the first field counts, so a value with a comma needs quotes: Name=a, b yields
            // just a.
            for (const Piece& piece : entry.fields.front()) value += piece.text;
            return value;
        }
        return std::nullopt;
    }

    std::map<std::string, std::vector<Entry>> sections_;
};

bool IsDisplayInf(Package& package) {
    const std::optional<std::string> signature = package.Value("Version", "Signature");
    const std::optional<std::string> deviceClass = package.Value("Version", "Class");
    const std::optional<std::string> classGuid = package.Value("Version", "ClassGuid");
    // ClassGuid may be missing, but one that is given must match, and an empty value does not.
    return signature && (EqualNoCase(*signature, "$Windows NT$") || EqualNoCase(*signature, "$Chicago$")) &&
           deviceClass && EqualNoCase(*deviceClass, "Display") &&
           (!classGuid || EqualNoCase(*classGuid, Platform::Devices::kDisplayClassGuid));
}

// A models entry: driver name = install section, hardware ID, compatible IDs...
bool InstallsDriverFor(Package& package, const Entry& model, std::string_view hardwareId,
                       std::string_view driverName) {
    // The driver name is compared with case, unlike the hardware ID below.
    if (!model.key || package.Text(*model.key) != driverName) return false;
    // Starts at 1 because field 0 names the install section. In %DriverName%=VirtualDisplay,
    // Root\ZelVDD the first ID looked at is Root\ZelVDD.
    for (std::size_t field = 1; field < model.fields.size(); ++field) {
        if (EqualNoCase(package.Text(model.fields[field]), hardwareId)) return true;
    }
    return false;
}

}  // namespace

std::uint32_t CheckDriverPackageText(std::string_view text, std::string_view hardwareId,
                                     std::string_view driverName) {
    Package package;
    // The checks run from the general to the particular, so the code tells how far the text got:
    // broken syntax, then the wrong kind of INF, then no matching driver.
    if (!package.Parse(text)) return kErrorGeneralSyntax;
    if (!IsDisplayInf(package)) return kErrorWrongInfStyle;
    const std::vector<Entry>* manufacturers = package.Section("Manufacturer");
    if (manufacturers == nullptr) return kErrorNoCompatibleDrivers;
    for (const Entry& manufacturer : *manufacturers) {
        if (manufacturer.fields.empty()) continue;
        // Only the first field is used as the name of the models section; further fields on the
        // manufacturer's line are not read.
        const std::vector<Entry>* models = package.Section(package.Text(manufacturer.fields.front()));
        // A manufacturer whose section is missing is passed over, since a later one may still list
        // the driver.
        if (models == nullptr) continue;
        for (const Entry& model : *models) {
            if (InstallsDriverFor(package, model, hardwareId, driverName)) return 0;
        }
    }
    return kErrorNoCompatibleDrivers;
}

std::uint32_t CheckDriverPackage(const std::string& path, std::string_view hardwareId, std::string_view driverName) {
    // Non-blocking, so a FIFO named as the package cannot hold the installer up.
    Tools::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return errno == ENOENT ? kErrorFileNotFound : Platform::Errors::Win32FromErrno(errno);
    struct stat info {};
    // Type and size are taken from the open descriptor, not from the path, so they belong to the
    // very file that is read below.
    if (::fstat(file.Get(), &info) != 0) return Platform::Errors::Win32FromErrno(errno);
    if (!S_ISREG(info.st_mode)) return kErrorFileNotFound;
    if (static_cast<std::uint64_t>(info.st_size) > kMaxPackageBytes) return kErrorFileTooLarge;
    // One byte more than the limit, to tell a full file from one too large: 65536 bytes pass,
    // while 65537 fill the buffer and are refused.
    std::string text(kMaxPackageBytes + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        // A read may return less than was asked for, so the loop goes on until the end of the file
        // or a full buffer. An interrupted read is repeated.
        const ssize_t got = ::read(file.Get(), text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Platform::Errors::Win32FromErrno(errno);
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    // A file that grew while it was read.
    if (length > kMaxPackageBytes) return kErrorFileTooLarge;
    // Cuts off the unused zero bytes of the buffer; Parse refuses text that contains any.
    text.resize(length);
    return CheckDriverPackageText(text, hardwareId, driverName);
}

}  // namespace DriverInstaller
