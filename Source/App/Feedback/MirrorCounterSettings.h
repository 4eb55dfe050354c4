#pragma once

#include <cstdint>
#include <memory>

#include "SuccessfulMirrorCounter.h"
#include "Platform/Settings/SettingsStore.h"

namespace Screen {

// The counter's settings section and values.
inline constexpr char kMirrorCounterSection[] = "Software\\Pondrell\\Pondrell Screen";
inline constexpr char kMirrorCountValue[] = "SuccessfulMirrorCount";
inline constexpr char kPromptShownValue[] = "FeedbackPromptShown";

// A missing value reads as 0; a qword as it is, a dword widened; anything else fails.
bool ReadCount(Platform::Settings::ISettingsStore& store, std::uint64_t& count);
// True for a dword other than 0.
bool ReadFlag(Platform::Settings::ISettingsStore& store);

// The load and save of the counter on the store. The count and the flag are written in
// one replace of the file, so a failed save leaves both as they were.
SuccessfulMirrorCounter::Load LoadMirrorCounter(std::shared_ptr<Platform::Settings::ISettingsStore> store);
SuccessfulMirrorCounter::Save SaveMirrorCounter(std::shared_ptr<Platform::Settings::ISettingsStore> store);

}  // namespace Screen
