// Tests of the successful-mirror counter's settings values.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "App/Feedback/MirrorCounterSettings.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Platform::Settings::ReadStatus;
using Platform::Settings::SettingsFileStore;
using Platform::Settings::SettingValue;
using Platform::Settings::ValueType;

// Checks how the successful-mirror counter is loaded from and saved to settings, and when it asks
// for the feedback prompt. The parameterized cases write a real settings file in a temporary
// folder, record one mirror and read the result back through the same store. The last test swaps
// in a scripted store whose writes can fail, to show what is written together and what a failed
// save leaves behind.
struct StoreCase {
    const char* name;
    const char* stored;  // the counter section's lines; null: no file
    bool prompt;
    std::optional<std::uint64_t> countAfter;  // empty: the file is unchanged
    bool shownAfter;
};

void PrintTo(const StoreCase& testCase, std::ostream* out) { *out << testCase.name; }

class MirrorCounterStoreTest : public ::testing::TestWithParam<StoreCase> {
protected:
    std::string Contents() const {
        // A file that does not exist reads as an empty string, so the before and after comparison
        // also works without one.
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Each call builds a fresh counter, so its state comes from the store and not from an earlier
    // counter.
    Screen::SuccessfulMirrorCounter Counter() {
        return Screen::SuccessfulMirrorCounter(Screen::LoadMirrorCounter(store_), Screen::SaveMirrorCounter(store_));
    }

    // Declaration order matters: the path is built from the folder, and the store from the path.
    TestSupport::TempFolder folder_;
    fs::path path_ = folder_.Path() / "PondrellScreen" / "settings.conf";
    std::shared_ptr<SettingsFileStore> store_ = std::make_shared<SettingsFileStore>(path_.string());
};

TEST_P(MirrorCounterStoreTest, ReadsBothTypesAndWritesCountAndFlagTogether) {
    if (GetParam().stored != nullptr) {
        fs::create_directories(path_.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the counter loads it.
        std::ofstream(path_) << "[Software\\Pondrell\\Pondrell Screen]\n" << GetParam().stored;
    }
    const std::string before = Contents();
    EXPECT_EQ(Counter().RecordSuccessfulMirror(), GetParam().prompt);
    // Cases without a count require the file to stay byte for byte the same; shownAfter is
    // compared only in the others.
    if (!GetParam().countAfter) {
        EXPECT_EQ(Contents(), before);
        return;
    }
    SettingValue value;
    ASSERT_EQ(store_->Find(Screen::kMirrorCounterSection, Screen::kMirrorCountValue, value), ReadStatus::Value);
    // A count stored as dword is written back as qword, so 3 as dword becomes 4 as qword.
    EXPECT_EQ(value.type, ValueType::Qword);
    EXPECT_EQ(value.number, *GetParam().countAfter);
    EXPECT_EQ(Screen::ReadFlag(*store_), GetParam().shownAfter);
}

// The prompt comes on reaching five: a stored 4 becomes 5 and prompts, a stored 3 becomes 4 and
// does not. Counts already at or past five are left alone, so the largest 64-bit value never wraps
// to 0. A wrong type or one unreadable line also blocks the write, even when the count line itself
// is well formed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorCounterStoreTest,
    ::testing::Values(
        StoreCase{"no_file", nullptr, false, 1, false},
        StoreCase{"qword_four", "SuccessfulMirrorCount=qword:4\n", true, 5, false},
        StoreCase{"dword_three_widened", "SuccessfulMirrorCount=dword:3\n", false, 4, false},
        StoreCase{"dword_four_widened", "SuccessfulMirrorCount=dword:4\n", true, 5, false},
        StoreCase{"flag_set", "SuccessfulMirrorCount=qword:5\nFeedbackPromptShown=dword:1\n", false, std::nullopt, true},
        StoreCase{"flag_zero_due", "SuccessfulMirrorCount=qword:7\nFeedbackPromptShown=dword:0\n", false, std::nullopt,
                  false},
        StoreCase{"wrong_type", "SuccessfulMirrorCount=sz:4\n", false, std::nullopt, false},
        StoreCase{"unparsable", "SuccessfulMirrorCount=qword:4\ngarbage\n", false, std::nullopt, false},
        StoreCase{"beyond_five", "SuccessfulMirrorCount=qword:18446744073709551615\n", false, std::nullopt,
                  false}));

// A store holding one count that refuses writes while told to, recording what it was given.
class ScriptedStore final : public Platform::Settings::ISettingsStore {
public:
    ReadStatus Find(std::string_view, std::string_view name, SettingValue& value) override {
        // The prompt flag is reported as absent, so the counter starts as if the prompt had never
        // been shown.
        if (name != Screen::kMirrorCountValue) return ReadStatus::NotFound;
        value = {ValueType::Qword, count, {}};
        return ReadStatus::Value;
    }
    int Write(std::string_view, const std::vector<std::pair<std::string, SettingValue>>& values) override {
        // Recorded before the failure check, so refused writes appear in the list too.
        writes.push_back(values.size());
        if (failWith != 0) return failWith;
        // Takes the first value as the count, so the saver must put the count ahead of the flag.
        count = values.front().second.number;
        return 0;
    }

    std::uint64_t count = 4;
    int failWith = 0;
    std::vector<std::size_t> writes;  // values per write
};

// The fifth mirror writes its count alone; marking the prompt shown writes count and flag in
// one replace of the file.
TEST(MirrorCounterStore, CountAndFlagGoInOneWriteSoAFailedSavePromptsAtTheNextMirror) {
    auto store = std::make_shared<ScriptedStore>();
    Screen::SuccessfulMirrorCounter counter(Screen::LoadMirrorCounter(store), Screen::SaveMirrorCounter(store));
    store->failWith = 112;
    EXPECT_FALSE(counter.RecordSuccessfulMirror());
    EXPECT_EQ(store->count, 4u);
    store->failWith = 0;
    // The failed attempt must not have advanced the count: this one goes from 4 to 5 again and
    // prompts, where a kept increment would have given 6.
    EXPECT_TRUE(counter.RecordSuccessfulMirror());
    EXPECT_EQ(store->count, 5u);
    EXPECT_TRUE(counter.MarkPromptShown());
    EXPECT_EQ(store->count, 5u);
    // In order: the refused count, the accepted count, then count and flag together.
    EXPECT_EQ(store->writes, (std::vector<std::size_t>{1, 1, 2}));
}

}  // namespace
