/*
 * Nests two ScopedSink objects and checks which recording sink receives each Output call, before,
 * inside and after the inner scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Debug/DebugOutput.h"

namespace {

class RecordingSink : public Platform::Debug::IDebugSink {
public:
    // The view does not own its characters, so the text is copied into a string that can still be
    // compared after the call.
    void Write(std::string_view text) noexcept override { texts.emplace_back(text); }
    std::vector<std::string> texts;
};

TEST(DebugOutput, ReachesTheInnermostSinkAndRestoresThePreviousOne) {
    RecordingSink outer;
    RecordingSink inner;
    {
        Platform::Debug::ScopedSink outerScope(outer);
        Platform::Debug::Output("one");
        {
            Platform::Debug::ScopedSink innerScope(inner);
            Platform::Debug::Output("two");
        }
        Platform::Debug::Output("three");
    }
    Platform::Debug::Output("dropped by the default sink");
    EXPECT_EQ(outer.texts, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(inner.texts, (std::vector<std::string>{"two"}));
}

}  // namespace
