/*
 * Converts device records and test knobs to and from JSON text, and compares hardware IDs. Each
 * writer and its parser share the same key names, so a key changed in one must change in the
 * other. The parsers report bad input by throwing, and build a local value that is returned only
 * once everything has been read.
 */
#include "Platform/Devices/DeviceRecord.h"

#include <algorithm>
#include <limits>

#include "Json/JsonValue.h"

namespace Platform::Devices {

namespace {

constexpr std::size_t kMaxText = 65536;
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

JsonValue Strings(const std::vector<std::string>& strings) {
    std::vector<JsonValue> items;
    for (const auto& s : strings) items.push_back(JsonValue::FromString(s));
    return JsonValue::FromArray(std::move(items));
}

// Hands AsUint64 the largest 32-bit value as its limit, which is the range the cast can keep.
std::uint32_t U32(const JsonValue& object, std::string_view key) {
    return static_cast<std::uint32_t>(object.At(key).AsUint64(kMaxU32));
}

}  // namespace

// Writes every field, including empty strings and zeros, because the parser reads all keys but
// enableCount without first asking whether they exist.
std::string WriteRecord(const DeviceRecord& r) {
    return WriteJson(JsonValue::FromObject({
               {"instanceId", JsonValue::FromString(r.instanceId)},
               {"classGuid", JsonValue::FromString(r.classGuid)},
               {"hardwareIds", Strings(r.hardwareIds)},
               {"driverKey", JsonValue::FromString(r.driverKey)},
               {"infPath", JsonValue::FromString(r.infPath)},
               {"status", JsonValue::FromUint64(r.status)},
               {"problem", JsonValue::FromUint64(r.problem)},
               {"needsReboot", JsonValue::FromBool(r.needsReboot)},
               {"enableCount", JsonValue::FromUint64(r.enableCount)},
           })) +
           "\n";
}

DeviceRecord ParseRecord(std::string_view text) {
    const JsonValue json = ParseJson(text);
    DeviceRecord r;
    r.instanceId = json.At("instanceId").AsString(kMaxText);
    r.classGuid = json.At("classGuid").AsString(kMaxText);
    const JsonValue& ids = json.At("hardwareIds");
    // A value of another type is refused here, so it cannot pass for a device without hardware
    // IDs.
    if (ids.kind != JsonValue::Kind::Array) ThrowInvalidJson();
    for (const auto& id : ids.items) r.hardwareIds.push_back(id.AsString(kMaxText));
    r.driverKey = json.At("driverKey").AsString(kMaxText);
    r.infPath = json.At("infPath").AsString(kMaxText);
    r.status = U32(json, "status");
    r.problem = U32(json, "problem");
    // Find is used to ask first, since a missing count is allowed and leaves the default of 0.
    r.needsReboot = json.At("needsReboot").AsBool();
    // Records written before the count existed have none.
    if (json.Find("enableCount") != nullptr) r.enableCount = U32(json, "enableCount");
    // The instance ID is what identifies a record, so an empty one makes the whole text invalid.
    if (r.instanceId.empty()) ThrowInvalidJson();
    return r;
}

// The per-device knobs become a nested object keyed by instance ID.
std::string WriteKnobs(const SimulationKnobs& knobs) {
    std::vector<std::pair<std::string, JsonValue>> devices;
    for (const auto& [id, k] : knobs.devices) {
        devices.emplace_back(id, JsonValue::FromObject({
                                     {"failPropertyChange", JsonValue::FromUint64(k.failPropertyChange)},
                                     {"neverStart", JsonValue::FromBool(k.neverStart)},
                                 }));
    }
    return WriteJson(JsonValue::FromObject({
               {"nextInstallNeedsReboot", JsonValue::FromBool(knobs.nextInstallNeedsReboot)},
               {"nextInstallFailCode", JsonValue::FromUint64(knobs.nextInstallFailCode)},
               {"devices", JsonValue::FromObject(std::move(devices))},
           })) +
           "\n";
}

SimulationKnobs ParseKnobs(std::string_view text) {
    const JsonValue json = ParseJson(text);
    SimulationKnobs knobs;
    knobs.nextInstallNeedsReboot = json.At("nextInstallNeedsReboot").AsBool();
    knobs.nextInstallFailCode = U32(json, "nextInstallFailCode");
    const JsonValue& devices = json.At("devices");
    if (devices.kind != JsonValue::Kind::Object) ThrowInvalidJson();
    // Each member name is an instance ID. Both knobs are read for each device, and if an ID came
    // twice the later entry would win.
    for (const auto& [id, k] : devices.members) {
        knobs.devices[id] = DeviceKnobs{U32(k, "failPropertyChange"), k.At("neverStart").AsBool()};
    }
    return knobs;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly. "PCI\VEN_10DE"
// equals "pci\ven_10de".
bool EqualNoCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes must be compared first, because std::equal takes its length from `a` alone and
    // would read past a shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Matches whole IDs, not prefixes, and is false for a record without any.
bool HasHardwareId(const DeviceRecord& record, std::string_view hardwareId) {
    return std::any_of(record.hardwareIds.begin(), record.hardwareIds.end(),
                       [&](const std::string& id) { return EqualNoCase(id, hardwareId); });
}

}  // namespace Platform::Devices
