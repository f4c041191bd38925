/*
 * Checks the UTF-8, UTF-16, wide-string and path conversions by round trip, and that malformed
 * input in either direction becomes U+FFFD.
 */
#include "support/utf16.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf16, ConvertsBothWaysIncludingSurrogatePairs) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"Jürgen", u"J\u00fcrgen"},
        {"中文", u"\u4e2d\u6587"},
        {"key 🔑", u"key \xD83D\xDD11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(support::from_utf16(c.utf16), c.utf8) << c.utf8;
        // Only the round trip is compared, because wchar_t has 16 bits on Windows and 32 on Linux.
        EXPECT_EQ(support::from_wide(support::to_wide(c.utf8)), c.utf8) << c.utf8;
        EXPECT_EQ(support::path_to_utf8(support::path_from_utf8(c.utf8)), c.utf8) << c.utf8;
    }
}

TEST(Utf16, DamagedInputBecomesReplacementCharacters) {
    // The literal is split because a hex escape swallows the hex digit b after it.
    EXPECT_EQ(support::to_utf16("a\xFF"
                                "b"),
              u"a\uFFFDb");
    EXPECT_EQ(support::from_utf16(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\uFFFDb");
    EXPECT_EQ(support::from_utf16(std::u16string(1, char16_t(0xDC00))), "\uFFFD");
    EXPECT_EQ(support::from_utf16(std::u16string(1, char16_t(0xD83D))), "\uFFFD");
}

}  // namespace
