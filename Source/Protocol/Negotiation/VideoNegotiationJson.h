#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Json/JsonValue.h"
#include "VideoNegotiationTypes.h"

namespace ShareScreen {

// A message text is at most this long in both directions.
constexpr std::size_t kMaxVideoNegotiationMessageBytes = 0x40000;
// Every string the reader takes is at most this long.
constexpr std::size_t kMaxVideoNegotiationStringBytes = 1024;
// A capability message carries at most this many formats.
constexpr std::size_t kMaxVideoNegotiationFormats = 64;

// Compact JSON with sorted keys; empty when the text would be too long (the message is then
// not sent).
std::vector<std::uint8_t> SerializeVideoNegotiationMessage(const VideoNegotiationMessage& message);

// Strict reader for a peer's payload. On false `out` is unchanged and `reason` (when given)
// receives "invalid_schema", "Invalid JSON value/schema" or another failure's own text.
bool ParseVideoNegotiationMessage(const std::vector<std::uint8_t>& bytes, VideoNegotiationMessage& out,
                                  std::string* reason);

JsonValue VideoFormatCapabilityToJson(const VideoFormatCapability& format);
VideoFormatCapability VideoFormatCapabilityFromJson(const JsonValue& value);
// The configuration's ids are not written here: the message carries them at its root.
JsonValue VideoStreamConfigurationToJson(const VideoStreamConfiguration& config);
VideoStreamConfiguration VideoStreamConfigurationFromJson(const JsonValue& value);

// {"matrix":"bt709","primaries":"bt709","range":"limited","transfer":"bt709"}
JsonValue Bt709LimitedColorJson();

// Reading helpers; they throw, and the message reader turns the throw into its reason.
ShareScreenCodec ParseCodecName(std::string_view name);
VideoNegotiationOperation ParseOperationName(std::string_view name);
std::uint32_t JsonUint32(const JsonValue& value);
std::uint32_t JsonUint32Member(const JsonValue& object, std::string_view key);
std::string JsonStringMember(const JsonValue& object, std::string_view key);
// Throws std::runtime_error("invalid_schema") when the condition is false.
void RequireSchema(bool condition);

}  // namespace ShareScreen
