// Reading and writing the successful-mirror counter's settings values.
#include "MirrorCounterSettings.h"

namespace Screen {

using Platform::Settings::ReadStatus;
using Platform::Settings::SettingValue;
using Platform::Settings::ValueType;

// A false result means that the stored count is unknown, not that it is 0; RecordSuccessfulMirror
// then writes nothing, so the stored value is not overwritten.
bool ReadCount(Platform::Settings::ISettingsStore& store, std::uint64_t& count) {
    count = 0;
    SettingValue value;
    switch (store.Find(kMirrorCounterSection, kMirrorCountValue, value)) {
        case ReadStatus::NotFound: return true;
        case ReadStatus::Value: break;
        case ReadStatus::WrongType:
        case ReadStatus::Error: return false;
    }
    if (value.type != ValueType::Qword && value.type != ValueType::Dword) return false;
    count = value.number;
    return true;
}

bool ReadFlag(Platform::Settings::ISettingsStore& store) {
    SettingValue value;
    return store.Find(kMirrorCounterSection, kPromptShownValue, value) == ReadStatus::Value &&
           value.type == ValueType::Dword && value.number != 0;
}

SuccessfulMirrorCounter::Load LoadMirrorCounter(std::shared_ptr<Platform::Settings::ISettingsStore> store) {
    // The lambda owns a share of the store, so the store lives as long as the counter holds it. If
    // the count cannot be read, shown is left as the caller set it.
    return [store = std::move(store)](std::uint64_t& count, bool& shown) {
        if (!ReadCount(*store, count)) return false;
        shown = ReadFlag(*store);
        return true;
    };
}

SuccessfulMirrorCounter::Save SaveMirrorCounter(std::shared_ptr<Platform::Settings::ISettingsStore> store) {
    return [store = std::move(store)](std::uint64_t count, bool shown) {
        std::vector<std::pair<std::string, SettingValue>> values = {
            {kMirrorCountValue, SettingValue{ValueType::Qword, count, {}}}};
        // A false flag is left out instead of being stored as 0, since a missing one reads as
        // false. RecordSuccessfulMirror passes false only after loading false.
        if (shown) values.emplace_back(kPromptShownValue, SettingValue{ValueType::Dword, 1, {}});
        // Write reports success as 0, which is turned into the true that the counter expects.
        return store->Write(kMirrorCounterSection, values) == 0;
    };
}

}  // namespace Screen
