/*
 * Draws 1000 ids from NewUuidV4 and checks the length, hyphens, lowercase hex digits, version and
 * variant of each, then that no two are equal.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Platform/Crypt/Uuid.h"

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewUuidV4, GivesDistinctVersionFourTextsInCanonicalShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = Platform::Crypt::NewUuidV4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at = 0; at < id.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                ASSERT_EQ(id[at], '-') << id;
            } else {
                ASSERT_TRUE(IsLowerHex(id[at])) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        // The variant is the top two bits of this digit, fixed at binary 10, which leaves only 8,
        // 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
