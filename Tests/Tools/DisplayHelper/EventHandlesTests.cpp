/*
 * Checks that an event handle given as text is taken only when it is a plain decimal number naming
 * an open eventfd. The rejected texts cover stray characters, empty text, a number too large, a
 * closed descriptor and a pipe.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "Common/UniqueFd.h"
#include "DisplayHelper/EventHandles.h"

namespace {

using DisplayHelper::ParseEventHandle;

TEST(DisplayHelperEventHandles, OnlyAStrictDecimalOfAnOpenEventFdIsTaken) {
    Tools::UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Tools::UniqueFd pipeRead(pipeFds[0]);
    Tools::UniqueFd pipeWrite(pipeFds[1]);
    Tools::UniqueFd closedNumber(::eventfd(0, EFD_CLOEXEC));
    // The number is kept as text before the close, and the test opens nothing afterwards that
    // could take it over.
    const std::string closed = std::to_string(closedNumber.Get());
    closedNumber.Reset();

    const std::string number = std::to_string(event.Get());
    EXPECT_EQ(ParseEventHandle(number), event.Get());
    for (const std::string& text : {std::string("12a"), std::string(""), " " + number, "+" + number, number + " ",
                                    std::string("99999999999999999999"), closed, std::to_string(pipeRead.Get())}) {
        EXPECT_EQ(ParseEventHandle(text), std::nullopt) << "\"" << text << "\"";
    }
}

}  // namespace
