// The parts of the text helpers that need Unicode's case and property tables, from ICU.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/text.h"

namespace support {

namespace {
// Goes through ICU's UTF-16 string and its full case mapping, so the result may differ in length
// from s: "ß" in upper case becomes "SS".
std::string map_case(std::string_view s, bool upper) {
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    if (upper) {
        // The root locale keeps the result independent of the user's language; Turkish rules would
        // turn "i" into "İ".
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

std::string to_lower(std::string_view s) {
    return map_case(s, false);
}

std::string to_upper(std::string_view s) {
    return map_case(s, true);
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    // Every numeric type but none counts, not just decimal digits, so "½" passes.
    auto t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return t != U_NT_NONE;
}

bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}

}  // namespace support
