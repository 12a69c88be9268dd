/*
 * Pins down which strings isWebURL accepts and how the ASCII-only case comparison treats letters
 * and other bytes. Each row of the URL table pairs an input with its expected verdict and one loop
 * runs them all, so a new rule needs just a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/api/WebURL.h"
#include "platform/base/Ascii.h"

namespace vt {
namespace {

TEST(WebURL, AcceptsOnlyAbsoluteHttpURLsWithAHost) {
    struct Case {
        // A std::string keeps the row with an embedded zero byte at its full 14 bytes; a C string
        // would end after 13 and hide the byte under test.
        std::string url;
        bool usable;
    };
    const Case cases[] = {
        {"https://example.com", true},
        {"http://127.0.0.1:8080/v1?x=1#f", true},
        {"HTTPS://Example.com/a", true},  // the scheme is case-insensitive
        {"hTtP://h", true},
        {"https://user@host/", true},
        {"http://[::1]:9/", true},
        {"https://host?q", true},
        {"", false},
        {"not a url", false},
        {"ftp://example.com", false},
        {"https:/example.com", false},
        {"//example.com", false},
        {"http://", false},
        {"https:///v1", false},
        {"https://?q=1", false},
        {"https://#frag", false},
        {"https://:443/", false},  // a port without a host
        {"https://user@/", false},
        {"https://a@b@:1/", false},
        {"http://exa mple.com", false},
        {"https://host/a\tb", false},
        {"https://host/\r\nX: y", false},
        {std::string("https://host/\0", 14), false},
        {"https://host/\x7f", false},
        {"https://host/<script>", false},
        {"https://host/a|b", false},
        {" https://host", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWebURL(c.url), c.usable) << c.url;
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(equalsIgnoringCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equalsIgnoringCase("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equalsIgnoringCase("@", "`"));  // one apart from 'A' and 'a', not letters
    EXPECT_FALSE(equalsIgnoringCase("\xc4", "\xe4"));  // Latin-1 letters stay as they are
    EXPECT_TRUE(startsWithIgnoringCase("HTTPS://x", "https://"));
    // A text shorter than the prefix does not match, even though its four characters agree with
    // the start of the prefix.
    EXPECT_FALSE(startsWithIgnoringCase("http", "https://"));
}

}  // namespace
}  // namespace vt
