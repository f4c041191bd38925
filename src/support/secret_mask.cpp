#include "support/secret_mask.h"

#include <algorithm>
#include <cstdint>

#include "support/text.h"

namespace support {

namespace {

constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The number made of n hex digits at text[at], or -1.
long hex_at(std::string_view text, size_t at, size_t n) {
    if (at + n > text.size()) {
        return -1;
    }
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = hex_value(text[at + i]);
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

char32_t short_escape(char c) {
    switch (c) {
        case 'n':
            return U'\n';
        case 'r':
            return U'\r';
        case 't':
            return U'\t';
        case 'b':
            return U'\b';
        case 'f':
            return U'\f';
        default:
            return kNotUtf8;
    }
}

// One UTF-16 code unit written as "\uXXXX" after a run of backslashes at text[at]; the end, or 0.
size_t u_escape_at(std::string_view text, size_t at, long unit) {
    size_t j = at;
    while (j < text.size() && text[j] == '\\') {
        ++j;
    }
    if (j == at || j >= text.size() || (text[j] != 'u' && text[j] != 'U')) {
        return 0;
    }
    return hex_at(text, j + 1, 4) == unit ? j + 5 : 0;
}

// Where the character u, in one of the forms it may take in text, ends when it starts at `at`;
// 0 when it does not start there.
size_t unit_end(std::string_view text, size_t at, const SecretMask::Unit& u) {
    if (at >= text.size()) {
        return 0;
    }
    const char first = text[at];
    if (first == '\\' && u.code != kNotUtf8) {
        size_t j = at;
        while (j < text.size() && text[j] == '\\') {
            ++j;
        }
        if (u.code == U'\\') {
            return j;  // "\", "\\", "\\\\": the character itself escaped once or more
        }
        if (j == text.size()) {
            return 0;
        }
        if (static_cast<unsigned char>(text[j]) < 0x80 && u.code < 0x80 &&
            static_cast<char32_t>(text[j]) == u.code) {
            return j + 1;  // \" \/
        }
        if (short_escape(text[j]) == u.code) {
            return j + 1;
        }
        if (u.code <= 0xFFFF) {
            return u_escape_at(text, at, static_cast<long>(u.code));
        }
        const char32_t c = u.code - 0x10000;
        const size_t high = u_escape_at(text, at, static_cast<long>(0xD800 + (c >> 10)));
        return high == 0 ? 0 : u_escape_at(text, high, static_cast<long>(0xDC00 + (c & 0x3FF)));
    }
    if (first == '+' && u.code == U' ') {
        return at + 1;  // form encoding
    }
    // Each byte as it is or as "%XX".
    size_t j = at;
    for (char b : u.bytes) {
        if (j < text.size() && text[j] == b) {
            ++j;
        } else if (j < text.size() && text[j] == '%' &&
                   hex_at(text, j + 1, 2) == static_cast<unsigned char>(b)) {
            j += 3;
        } else {
            return 0;
        }
    }
    return j;
}

size_t value_end(std::string_view text, size_t at, const SecretMask::Value& value) {
    for (const auto& u : value) {
        at = unit_end(text, at, u);
        if (at == 0) {
            return 0;
        }
    }
    return at;
}

SecretMask::Value units_of(std::string_view value) {
    SecretMask::Value out;
    size_t i = 0;
    while (i < value.size()) {
        const size_t start = i;
        char32_t c = next_code_point(value, i);
        std::string bytes(value.substr(start, i - start));
        if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") {
            c = kNotUtf8;
        }
        out.push_back({c, std::move(bytes)});
    }
    return out;
}

bool same_bytes(const SecretMask::Value& a, const SecretMask::Value& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const auto& x, const auto& y) { return x.bytes == y.bytes; });
}

// The bytes the form may start with: its first byte, or an escape or a percent sign before it.
std::vector<unsigned char> start_bytes(const SecretMask::Value& form) {
    std::vector<unsigned char> out{static_cast<unsigned char>(form.front().bytes.front()), '%'};
    if (form.front().code != kNotUtf8) {
        out.push_back('\\');
    }
    if (form.front().code == U' ') {
        out.push_back('+');
    }
    return out;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The base64 characters that the value's bytes alone decide when they start `lead` bytes into a
// three-byte group of a larger encoded text: the characters at either end that share bits with
// the bytes around it are left out.
std::string base64_inner(std::string_view value, size_t lead, std::string_view alphabet) {
    std::string bytes(lead, '\0');
    bytes.append(value);
    bytes.resize((bytes.size() + 2) / 3 * 3, '\0');
    std::string chars;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) {
            group = group << 8 | static_cast<unsigned char>(bytes[i + j]);
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
            chars.push_back(alphabet[(group >> shift) & 0x3F]);
        }
    }
    const size_t first = (8 * lead + 5) / 6;
    const size_t end = 8 * (lead + value.size()) / 6;
    return chars.substr(first, end - first);
}

// The value and the other forms it may take in text.
std::vector<std::string> forms_of(std::string_view value) {
    std::vector<std::string> forms{std::string(value), to_upper(value), to_lower(value)};
    for (std::string_view alphabet : {kBase64, kBase64Url}) {
        for (size_t lead = 0; lead < 3; ++lead) {
            forms.push_back(base64_inner(value, lead, alphabet));
        }
    }
    return forms;
}

}  // namespace

bool SecretMask::add(std::string_view value) {
    if (code_point_count(value) < kMinSecretChars) {
        return false;
    }
    std::vector<Value> forms;
    for (const std::string& form : forms_of(value)) {
        forms.push_back(units_of(form));
    }
    std::lock_guard g(m_);
    auto known = std::make_shared<Known>(*known_);
    bool added = false;
    for (auto& units : forms) {
        if (std::none_of(known->forms.begin(), known->forms.end(),
                         [&](const Value& k) { return same_bytes(k, units); })) {
            known->forms.push_back(std::move(units));
            added = true;
        }
    }
    if (added) {
        std::stable_sort(known->forms.begin(), known->forms.end(),
                         [](const Value& a, const Value& b) { return a.size() > b.size(); });
        for (auto& bucket : known->by_start) {
            bucket.clear();
        }
        for (uint32_t f = 0; f < known->forms.size(); ++f) {
            for (unsigned char b : start_bytes(known->forms[f])) {
                auto& bucket = known->by_start[b];
                if (bucket.empty() || bucket.back() != f) {
                    bucket.push_back(f);
                }
            }
        }
        known_ = std::move(known);
    }
    return true;
}

void SecretMask::forget_all() {
    std::lock_guard g(m_);
    known_ = std::make_shared<const Known>();
}

void SecretMask::apply(std::string& text) const {
    std::shared_ptr<const Known> known;
    {
        std::lock_guard g(m_);
        known = known_;
    }
    if (known->forms.empty()) {
        return;
    }
    std::string out;
    size_t copied = 0;  // text before this is in out
    size_t i = 0;
    while (i < text.size()) {
        size_t end = 0;
        for (uint32_t f : known->by_start[static_cast<unsigned char>(text[i])]) {
            end = value_end(text, i, known->forms[f]);
            if (end != 0) {
                break;
            }
        }
        if (end == 0) {
            ++i;
            continue;
        }
        out.append(text, copied, i - copied);
        out.append(kRedacted);
        i = copied = end;
    }
    if (copied != 0) {
        out.append(text, copied, std::string::npos);
        text = std::move(out);
    }
}

std::string SecretMask::applied(std::string_view text) const {
    std::string out(text);
    apply(out);
    return out;
}

SecretMask& secret_mask() {
    static SecretMask mask;
    return mask;
}

}  // namespace support
