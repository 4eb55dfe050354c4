/*
 * Turns received datagrams into DnsMessage values and DnsMessage values into wire bytes.
 * ParseMessage drives one Reader from front to back: header, questions, then the three record
 * sections, each record through ParseResource; the first failed read gives up the whole message.
 * WriteMessage goes the same way with a Writer that appends to one buffer, where WriteResource
 * fills in each data length once the data is written. Both directions treat the top bit of a class
 * field as a separate flag. The text helpers convert names between labels and dotted form.
 */
#include "Platform/Dnssd/DnsMessage.h"

namespace Platform::Dnssd {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // wire form, root byte included
constexpr int kMaxPointerHops = 32;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Size of the name on the wire: one length byte for each label, plus the closing zero byte. {"a",
// "local"} gives 1 + 2 + 6 = 9.
std::size_t WireLength(const DnsName& name) {
    std::size_t length = 1;
    for (const auto& label : name) {
        length += label.size() + 1;
    }
    return length;
}

// Cursor over a buffer it does not own, so the buffer must outlive it. After a failed read the
// position and the out parameter may be half-way (U32 may have used two bytes, Name may have added
// labels), so callers give up the message instead of reading on.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool U8(std::uint8_t& out) {
        if (pos_ + 1 > size_) return false;
        out = data_[pos_++];
        return true;
    }
    bool U16(std::uint16_t& out) {
        if (pos_ + 2 > size_) return false;
        // High byte first: 0x01 0x2C gives 300.
        out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool U32(std::uint32_t& out) {
        std::uint16_t high = 0;
        std::uint16_t low = 0;
        if (!U16(high) || !U16(low)) return false;
        out = (static_cast<std::uint32_t>(high) << 16) | low;
        return true;
    }

    // Reads a name at the current position; the position moves past its in-place part.
    bool Name(DnsName& out, std::size_t limit) {
        // `limit` is the end of the field that holds the name. It binds only the in-place part:
        // after the first pointer the labels lie elsewhere in the message, and the buffer size
        // bounds them instead.
        out.clear();
        std::size_t at = pos_;
        // Counted as WireLength does, root byte first, and carried on across jumps, so a name put
        // together from several places still obeys kMaxName.
        std::size_t length = 1;
        bool jumped = false;
        int hops = 0;
        for (;;) {
            if (at >= limit && !jumped) return false;
            if (at >= size_) return false;
            const std::uint8_t byte = data_[at];
            if ((byte & 0xC0) == 0xC0) {
                if (at + 1 >= size_ || (!jumped && at + 1 >= limit)) return false;
                // The low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 12,
                // the first byte after the header.
                const std::size_t target = static_cast<std::size_t>(((byte & 0x3F) << 8) | data_[at + 1]);
                // Only the first pointer moves the cursor, since the next field starts right
                // behind it.
                if (!jumped) pos_ = at + 2;
                // Only backwards, so the walk always ends; the hop limit bounds the work.
                if (target >= at || ++hops > kMaxPointerHops) return false;
                at = target;
                jumped = true;
                continue;
            }
            // A label length has both top bits clear and a pointer has both set; 01 and 10 are
            // neither.
            if ((byte & 0xC0) != 0) return false;
            if (byte == 0) {
                if (!jumped) pos_ = at + 1;
                return true;
            }
            const std::size_t end = at + 1 + byte;
            if (byte > kMaxLabel || end > size_ || (!jumped && end > limit)) return false;
            length += byte + 1u;
            if (length > kMaxName) return false;
            out.emplace_back(reinterpret_cast<const char*>(data_ + at + 1), byte);
            at = end;
        }
    }

    std::size_t Pos() const { return pos_; }
    // Does not check `pos`; callers compare it with the record's end first.
    void Seek(std::size_t pos) { pos_ = pos; }
    const std::uint8_t* At(std::size_t pos) const { return data_ + pos; }
    std::size_t Size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Reads one record and leaves the reader at the start of the next. Types without a decoded field
// of their own, A among them, keep their data as bytes in `raw`.
bool ParseResource(Reader& reader, DnsResource& out) {
    std::uint16_t rclass = 0;
    std::uint16_t rdLength = 0;
    if (!reader.Name(out.name, reader.Size()) || !reader.U16(out.type) || !reader.U16(rclass) ||
        !reader.U32(out.ttl) || !reader.U16(rdLength)) {
        return false;
    }
    // 0x8001 on the wire becomes class 1 with cacheFlush set.
    out.rclass = rclass & 0x7FFF;
    out.cacheFlush = (rclass & 0x8000) != 0;
    const std::size_t start = reader.Pos();
    const std::size_t end = start + rdLength;
    // Tested before any data is read, so every position up to `end` lies inside the buffer. The
    // TXT and AAAA cases rely on this where they ignore the result of U8.
    if (end > reader.Size()) return false;
    switch (out.type) {
    case kTypePtr:
        if (!reader.Name(out.ptr, end)) return false;
        break;
    case kTypeSrv:
        // The three numbers are read without regard to `end`; a data length below 6 is caught by
        // the position check before the target.
        if (!reader.U16(out.srv.priority) || !reader.U16(out.srv.weight) || !reader.U16(out.srv.port) ||
            reader.Pos() > end || !reader.Name(out.srv.target, end)) {
            return false;
        }
        break;
    case kTypeTxt:
        // Strings with a length byte each, until the data is used up: 3 'a' '=' '1' 0 gives "a=1"
        // and "". Data of length 0 gives no strings.
        while (reader.Pos() < end) {
            std::uint8_t length = 0;
            reader.U8(length);
            if (reader.Pos() + length > end) return false;
            out.txt.emplace_back(reinterpret_cast<const char*>(reader.At(reader.Pos())), length);
            reader.Seek(reader.Pos() + length);
        }
        break;
    case kTypeAaaa:
        if (rdLength != out.aaaa.size()) return false;
        for (auto& byte : out.aaaa) reader.U8(byte);
        break;
    default:
        out.raw.assign(reader.At(start), reader.At(end));
        reader.Seek(end);
        break;
    }
    // The decoded data must fill the stated length exactly.
    return reader.Pos() == end;
}

// Appends to one growing buffer, numbers high byte first. When Name fails, what was written before
// stays in `bytes`, so the caller has to drop the whole Writer.
class Writer {
public:
    void U8(std::uint8_t value) { bytes.push_back(value); }
    void U16(std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    void U32(std::uint32_t value) {
        U16(static_cast<std::uint16_t>(value >> 16));
        U16(static_cast<std::uint16_t>(value));
    }
    bool Name(const DnsName& name) {
        if (WireLength(name) > kMaxName) return false;
        for (const auto& label : name) {
            // An empty label would be written as a zero byte, which a reader takes for the end of
            // the name.
            if (label.empty() || label.size() > kMaxLabel) return false;
            U8(static_cast<std::uint8_t>(label.size()));
            bytes.insert(bytes.end(), label.begin(), label.end());
        }
        U8(0);
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

bool WriteResource(Writer& writer, const DnsResource& record) {
    if (!writer.Name(record.name)) return false;
    writer.U16(record.type);
    writer.U16(static_cast<std::uint16_t>((record.rclass & 0x7FFF) | (record.cacheFlush ? 0x8000 : 0)));
    writer.U32(record.ttl);
    // The data length is known only after the data is written, so its place is noted and two zero
    // bytes hold it until then.
    const std::size_t lengthAt = writer.bytes.size();
    writer.U16(0);
    switch (record.type) {
    case kTypePtr:
        if (!writer.Name(record.ptr)) return false;
        break;
    case kTypeSrv:
        writer.U16(record.srv.priority);
        writer.U16(record.srv.weight);
        writer.U16(record.srv.port);
        if (!writer.Name(record.srv.target)) return false;
        break;
    case kTypeTxt:
        for (const auto& text : record.txt) {
            if (text.size() > 255) return false;
            writer.U8(static_cast<std::uint8_t>(text.size()));
            writer.bytes.insert(writer.bytes.end(), text.begin(), text.end());
        }
        break;
    case kTypeAaaa:
        writer.bytes.insert(writer.bytes.end(), record.aaaa.begin(), record.aaaa.end());
        break;
    default:
        writer.bytes.insert(writer.bytes.end(), record.raw.begin(), record.raw.end());
        break;
    }
    // Less 2 for the length field itself: a PTR to {"a", "local"} has 9 bytes of data, stored as
    // 0x00 0x09.
    const std::size_t length = writer.bytes.size() - lengthAt - 2;
    if (length > 0xFFFF) return false;
    writer.bytes[lengthAt] = static_cast<std::uint8_t>(length >> 8);
    writer.bytes[lengthAt + 1] = static_cast<std::uint8_t>(length);
    return true;
}

}  // namespace

bool SameName(const DnsName& a, const DnsName& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            if (Lower(a[i][j]) != Lower(b[i][j])) return false;
        }
    }
    return true;
}

// Collects characters into a label until an unescaped dot ends it: "a\.b.local" gives "a.b" and
// "local". A backslash takes the next character as it stands; as the last character of the text it
// stands for itself.
std::optional<DnsName> NameFromText(const std::string& text) {
    DnsName name;
    std::string label;
    bool pendingLabel = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            label.push_back(text[++i]);
            pendingLabel = true;
        } else if (c == '.') {
            // Refuses a leading dot, two dots in a row and the text "." alone.
            if (label.empty()) return std::nullopt;
            name.push_back(std::move(label));
            label.clear();
            pendingLabel = false;
        } else {
            label.push_back(c);
            pendingLabel = true;
        }
    }
    // Nothing is pending after a trailing dot, so "a." and "a" give the same name.
    if (pendingLabel) name.push_back(std::move(label));
    for (const auto& part : name) {
        if (part.size() > kMaxLabel) return std::nullopt;
    }
    // Only the empty text gets here without a label. The length counts label bytes, not the
    // backslashes of the text.
    if (name.empty() || WireLength(name) > kMaxName) return std::nullopt;
    return name;
}

std::string NameToText(const DnsName& name) {
    std::string text;
    for (const auto& label : name) {
        if (!text.empty()) text.push_back('.');
        for (const char c : label) {
            // The reverse of NameFromText: the label "a.b" is written as a\.b.
            if (c == '.' || c == '\\') text.push_back('\\');
            text.push_back(c);
        }
    }
    return text;
}

std::optional<DnsMessage> ParseMessage(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, size);
    DnsMessage message;
    std::uint16_t counts[4] = {};
    if (!reader.U16(message.id) || !reader.U16(message.flags)) return std::nullopt;
    std::size_t total = 0;
    for (auto& count : counts) {
        if (!reader.U16(count)) return std::nullopt;
        total += count;
    }
    // Each count can claim up to 65535 entries, so their sum, questions included, is capped before
    // the first one is read. Bytes behind the last counted record are ignored.
    if (total > kMaxRecordsPerMessage) return std::nullopt;
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        DnsQuestion question;
        std::uint16_t qclass = 0;
        if (!reader.Name(question.name, size) || !reader.U16(question.type) || !reader.U16(qclass)) {
            return std::nullopt;
        }
        question.qclass = qclass & 0x7FFF;
        question.unicastResponse = (qclass & 0x8000) != 0;
        message.questions.push_back(std::move(question));
    }
    // counts[0] belongs to the questions, so section s takes counts[s + 1].
    std::vector<DnsResource>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
    for (int s = 0; s < 3; ++s) {
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            DnsResource record;
            if (!ParseResource(reader, record)) return std::nullopt;
            sections[s]->push_back(std::move(record));
        }
    }
    return message;
}

std::optional<std::vector<std::uint8_t>> WriteMessage(const DnsMessage& message) {
    const std::vector<DnsResource>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
    // The counts are 16-bit fields, and the casts below would silently cut off a larger number.
    if (message.questions.size() > 0xFFFF) return std::nullopt;
    for (const auto* section : sections) {
        if (section->size() > 0xFFFF) return std::nullopt;
    }
    Writer writer;
    writer.U16(message.id);
    writer.U16(message.flags);
    writer.U16(static_cast<std::uint16_t>(message.questions.size()));
    for (const auto* section : sections) {
        writer.U16(static_cast<std::uint16_t>(section->size()));
    }
    for (const auto& question : message.questions) {
        if (!writer.Name(question.name)) return std::nullopt;
        writer.U16(question.type);
        writer.U16(static_cast<std::uint16_t>((question.qclass & 0x7FFF) | (question.unicastResponse ? 0x8000 : 0)));
    }
    for (const auto* section : sections) {
        for (const auto& record : *section) {
            if (!WriteResource(writer, record)) return std::nullopt;
        }
    }
    return std::move(writer.bytes);
}

}  // namespace Platform::Dnssd
