/*
 * Runs a table of strings through IsHttpsUrl and IsHttpsOrigin and compares both answers, where an
 * origin is a URL with nothing beyond scheme, host and port.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Http/HttpsUrl.h"

namespace {

struct UrlCase {
    std::string text;
    bool isUrl;
    bool isOrigin;
};

// GoogleTest finds this overload by argument lookup and prints the text for a failing case instead
// of raw bytes.
void PrintTo(const UrlCase& testCase, std::ostream* out) { *out << '"' << testCase.text << '"'; }

class HttpsUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HttpsUrlTest, TellsHttpsUrlsAndBareOriginsApart) {
    EXPECT_EQ(Platform::Http::IsHttpsUrl(GetParam().text), GetParam().isUrl);
    EXPECT_EQ(Platform::Http::IsHttpsOrigin(GetParam().text), GetParam().isOrigin);
}

// The scheme is matched without regard to case. A lone trailing slash, a query, a fragment or user
// information keeps a URL from being an origin. A leading space is refused, not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsUrlTest,
    ::testing::Values(UrlCase{"https://example.com", true, true}, UrlCase{"https://example.com:8443", true, true},
                      UrlCase{"https://[::1]:4433", true, true}, UrlCase{"HTTPS://Example.com", true, true},
                      UrlCase{"https://example.com/", true, false},
                      UrlCase{"https://example.com/api/feedback?x=1", true, false},
                      UrlCase{"https://example.com?x=1", true, false}, UrlCase{"https://example.com#top", true, false},
                      UrlCase{"https://user@example.com", true, false}, UrlCase{"http://example.com", false, false},
                      UrlCase{"ftp://example.com", false, false}, UrlCase{"https://", false, false},
                      UrlCase{"example.com", false, false}, UrlCase{"/api/feedback", false, false},
                      UrlCase{"", false, false}, UrlCase{" https://example.com", false, false}));

}  // namespace
