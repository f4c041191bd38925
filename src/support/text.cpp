/*
 * Decodes UTF-8 one code point at a time and builds validation, lossy repair, trimming and
 * counting on that one decoder. Each decoding call moves the caller's index forward by at least
 * one byte, which is what ends the loops here. The functions share no state, and a returned
 * string_view points into the caller's bytes, so those must outlive it.
 */
#include "support/text.h"

namespace support {

// The White_Space property: a closed list, unchanged since Unicode 6.3. Kept here rather than
// asked of the case-mapping library so trimming works wherever these helpers build.
bool is_white_space(char32_t c) {
    if (c <= 0x20) {
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    }
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The caller keeps i below s.size(), since the first byte is read unchecked.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        unsigned char ck = b(i + k);
        if ((ck & 0xC0) != 0x80) {
            // Skipping just the lead byte lets what follows decode by itself: E2 41 gives U+FFFD,
            // then 'A'.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (ck & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // below min 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = next_code_point(s, i);
        // U+FFFD may really stand in the text as EF BF BD; a failed decode advances one byte, so
        // the length tells them apart.
        if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
            return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    // Only a first guess: each invalid byte grows to three in the output.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        append_utf8(out, next_code_point(s, i));
    }
    return out;
}

std::string_view trim_view(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t i = begin;
        char32_t c = next_code_point(s, i);
        if (!is_white_space(c)) {
            break;
        }
        begin = i;
    }
    size_t end = begin;
    // Scans forward, moving end past each character that is not white space; all-blank input
    // leaves end at begin and yields an empty view.
    size_t i = begin;
    while (i < s.size()) {
        char32_t c = next_code_point(s, i);
        if (!is_white_space(c)) {
            end = i;
        }
    }
    return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) {
    return std::string(trim_view(s));
}

size_t code_point_count(std::string_view s) {
    size_t n = 0;
    size_t i = 0;
    while (i < s.size()) {
        next_code_point(s, i);
        ++n;
    }
    return n;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Only s is folded, so a capital in lower_prefix can never match.
bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
    return s.size() >= lower_prefix.size() &&
           ascii_lower(s.substr(0, lower_prefix.size())) == lower_prefix;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) {
        return s;
    }
    size_t end = max_bytes;
    // s[end] is the first byte dropped; a continuation byte there means the cut splits a
    // character. For 61 C3 A9 with max_bytes 2, end backs up to 1.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        --end;
    }
    return s.substr(0, end);
}

}  // namespace support
