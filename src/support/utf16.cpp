/*
 * Converts text between UTF-8, UTF-16 and wchar_t, and paths to and from UTF-8. encode and decode
 * do the UTF-16 work for char16_t and for a two-byte wchar_t; where wchar_t has four bytes, each
 * one holds a whole code point and the loops in to_wide and from_wide are used instead. The path
 * functions choose by the path's native character type: wide paths go through to_wide and
 * from_wide, narrow ones keep their bytes unchanged.
 */
#include "support/utf16.h"

#include <type_traits>

#include "support/text.h"

namespace support {

namespace {

template <class Unit>
std::basic_string<Unit> encode(std::string_view utf8) {
    std::basic_string<Unit> out;
    out.reserve(utf8.size());
    // next_code_point advances i itself, past the bytes it read.
    for (size_t i = 0; i < utf8.size();) {
        char32_t c = next_code_point(utf8, i);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, whose top ten bits give 0xD83D and low ten bits 0xDE00.
            c -= 0x10000;
            out += static_cast<Unit>(0xD800 + (c >> 10));
            out += static_cast<Unit>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<Unit>(c);
        }
    }
    return out;
}

template <class Unit>
std::string decode(std::basic_string_view<Unit> units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = static_cast<char16_t>(units[i]);
        // A high surrogate as the last unit has no partner to read and falls through to the
        // replacement below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
            char32_t low = static_cast<char16_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A joined pair is at least 0x10000 by now, so only unpaired surrogates match.
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// A template so that only the platform's own branch is compiled.
template <class Native>
std::string native_to_utf8(const Native& native) {
    if constexpr (std::is_same_v<typename Native::value_type, wchar_t>) {
        return from_wide(native);
    } else {
        return native;
    }
}

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
    return encode<char16_t>(utf8);
}

std::string from_utf16(std::u16string_view utf16) {
    return decode(utf16);
}

std::wstring to_wide(std::string_view utf8) {
    static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4);
    if constexpr (sizeof(wchar_t) == 2) {
        return encode<wchar_t>(utf8);
    } else {
        std::wstring out;
        for (size_t i = 0; i < utf8.size();) {
            out += static_cast<wchar_t>(next_code_point(utf8, i));
        }
        return out;
    }
}

std::string from_wide(std::wstring_view wide) {
    if constexpr (sizeof(wchar_t) == 2) {
        return decode(wide);
    } else {
        std::string out;
        for (wchar_t c : wide) {
            const auto cp = static_cast<char32_t>(c);
            // A negative wchar_t turns into a huge value in the cast, so the upper bound catches
            // it too.
            append_utf8(out, cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
        }
        return out;
    }
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
        return std::filesystem::path(to_wide(utf8));
    } else {
        return std::filesystem::path(std::string(utf8));
    }
}

std::string path_to_utf8(const std::filesystem::path& p) {
    return native_to_utf8(p.native());
}

}  // namespace support
