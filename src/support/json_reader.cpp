#include "support/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/text.h"

namespace support::json {

const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : members) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

std::string ParseError::describe() const {
    return message + " at line " + std::to_string(pos.line) + " column " +
           std::to_string(pos.column);
}

namespace {

// Reads a number already checked against the JSON grammar. strtod would follow the desktop's
// LC_NUMERIC and stop at the '.' under a comma locale.
double read_double(std::string_view text) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc::result_out_of_range) {
        return d;
    }
    // Out of range either way: the decimal exponent of the first significant digit tells which.
    const bool negative = text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    const size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool exp_negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
        for (char c : digits) {
            exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        }
        if (exp_negative) {
            exponent = -exponent;
        }
    }
    const size_t point = mantissa.find('.');
    const size_t first = mantissa.find_first_not_of("0.");
    const long int_digits =
        static_cast<long>(point == std::string_view::npos ? mantissa.size() : point);
    const long magnitude = exponent + int_digits -
                           static_cast<long>(first == std::string_view::npos ? 0 : first) +
                           (point != std::string_view::npos && first > point ? 1 : 0);
    const double value = magnitude > 0 ? HUGE_VAL : 0.0;
    return negative ? -value : value;
}

struct Failure {
    ParseError error;
};

class Parser {
  public:
    Parser(std::string_view s, const Options& o) : s_(s), opt_(o) {}

    ParseResult run() {
        try {
            if (opt_.skip_bom && s_.substr(0, 3) == "\xEF\xBB\xBF") {
                advance(3);
            }
            skip_ws();
            Value v = value(0);
            skip_ws();
            if (i_ < s_.size()) {
                advance(1);
                fail("trailing characters");
            }
            return v;
        } catch (Failure& f) {
            return f.error;
        }
    }

  private:
    [[noreturn]] void fail(const std::string& msg) { throw Failure{ParseError{msg, pos_}}; }

    void advance(size_t n) {
        for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
            if (s_[i_] == '\n') {
                ++pos_.line;
                pos_.column = 0;
            } else {
                ++pos_.column;
            }
        }
    }

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            advance(1);
        }
    }

    Value value(size_t depth) {
        if (eof()) {
            fail("EOF while parsing a value");
        }
        Value v;
        char c = peek();
        switch (c) {
            case 'n':
                literal("null");
                v.kind = Kind::Null;
                break;
            case 't':
                literal("true");
                v.kind = Kind::Bool;
                v.boolean = true;
                break;
            case 'f':
                literal("false");
                v.kind = Kind::Bool;
                v.boolean = false;
                break;
            case '"':
                v.kind = Kind::String;
                v.text = string();
                break;
            case '[':
                v = array(depth + 1);
                break;
            case '{':
                v = object(depth + 1);
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    v = number();
                } else {
                    advance(1);
                    fail("expected value");
                }
        }
        v.end = pos_;
        return v;
    }

    void literal(std::string_view word) {
        for (char w : word) {
            if (eof()) {
                fail("EOF while parsing a value");
            }
            if (peek() != w) {
                advance(1);
                fail("expected ident");
            }
            advance(1);
        }
    }

    Value number() {
        size_t start = i_;
        Value v;
        if (peek() == '-') {
            v.negative = true;
            advance(1);
        }
        if (eof()) {
            fail("EOF while parsing a value");
        }
        if (peek() == '0') {
            advance(1);
            if (!eof() && peek() >= '0' && peek() <= '9') {
                advance(1);
                fail("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance(1);
            }
        } else {
            advance(1);
            fail("invalid number");
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            advance(1);
            if (eof() || !(peek() >= '0' && peek() <= '9')) {
                if (!eof())
                    advance(1);
                fail(eof() ? "EOF while parsing a value" : "invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance(1);
            }
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance(1);
            if (!eof() && (peek() == '+' || peek() == '-')) {
                advance(1);
            }
            if (eof() || !(peek() >= '0' && peek() <= '9')) {
                if (!eof())
                    advance(1);
                fail(eof() ? "EOF while parsing a value" : "invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance(1);
            }
        }
        v.text = std::string(s_.substr(start, i_ - start));
        v.number = read_double(v.text);
        if (is_float) {
            v.kind = Kind::Float;
            if (std::isinf(v.number)) {
                fail("number out of range");
            }
        } else {
            v.kind = Kind::Integer;
            uint64_t m = 0;
            for (char d : std::string_view(v.text).substr(v.negative ? 1 : 0)) {
                uint64_t digit = static_cast<uint64_t>(d - '0');
                if (m > (UINT64_MAX - digit) / 10) {
                    v.integer_overflow = true;
                    break;
                }
                m = m * 10 + digit;
            }
            v.magnitude = m;
        }
        return v;
    }

    unsigned hex4() {
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) {
                fail("EOF while parsing a string");
            }
            char h = peek();
            advance(1);
            unsigned d;
            if (h >= '0' && h <= '9')
                d = static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                d = static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                d = static_cast<unsigned>(h - 'A' + 10);
            else
                fail("invalid escape");
            cp = cp * 16 + d;
        }
        return cp;
    }

    std::string string() {
        advance(1);  // opening quote
        std::string out;
        for (;;) {
            if (eof()) {
                fail("EOF while parsing a string");
            }
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance(1);
                return out;
            }
            if (c < 0x20) {
                advance(1);
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance(1);
                if (eof()) {
                    fail("EOF while parsing a string");
                }
                char e = peek();
                advance(1);
                switch (e) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        unsigned cp = hex4();
                        if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            fail("lone leading surrogate in hex escape");
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                                if (!eof())
                                    advance(1);
                                fail("unexpected end of hex escape");
                            }
                            advance(2);
                            unsigned lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) {
                                fail("lone leading surrogate in hex escape");
                            }
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default:
                        fail("invalid escape");
                }
                continue;
            }
            // Copy one UTF-8 character, refusing invalid sequences.
            size_t j = i_;
            char32_t cp = next_code_point(s_, j);
            if (cp == 0xFFFD && s_.substr(i_, 3) != "\xEF\xBF\xBD") {
                advance(1);
                fail("invalid unicode code point");
            }
            out.append(s_.substr(i_, j - i_));
            pos_.column += j - i_;  // columns count bytes
            i_ = j;
        }
    }

    Value array(size_t depth) {
        if (depth > opt_.max_depth) {
            advance(1);
            fail("recursion limit exceeded");
        }
        Value v;
        v.kind = Kind::Array;
        advance(1);
        skip_ws();
        if (!eof() && peek() == ']') {
            advance(1);
            return v;
        }
        if (eof())
            fail("EOF while parsing a list");
        for (;;) {
            skip_ws();
            v.items.push_back(value(depth));
            skip_ws();
            if (eof())
                fail("EOF while parsing a list");
            char c = peek();
            advance(1);
            if (c == ']')
                return v;
            if (c != ',')
                fail("expected `,` or `]`");
            skip_ws();
            if (!eof() && peek() == ']') {
                advance(1);
                fail("trailing comma");
            }
        }
    }

    Value object(size_t depth) {
        if (depth > opt_.max_depth) {
            advance(1);
            fail("recursion limit exceeded");
        }
        Value v;
        v.kind = Kind::Object;
        advance(1);
        skip_ws();
        if (!eof() && peek() == '}') {
            advance(1);
            return v;
        }
        for (;;) {
            skip_ws();
            if (eof())
                fail("EOF while parsing an object");
            if (peek() != '"') {
                advance(1);
                fail("key must be a string");
            }
            std::string key = string();
            v.key_ends.push_back(pos_);
            skip_ws();
            if (eof())
                fail("EOF while parsing an object");
            if (peek() != ':') {
                advance(1);
                fail("expected `:`");
            }
            advance(1);
            skip_ws();
            Value member = value(depth);
            v.members.emplace_back(std::move(key), std::move(member));
            skip_ws();
            if (eof())
                fail("EOF while parsing an object");
            char c = peek();
            advance(1);
            if (c == '}')
                return v;
            if (c != ',')
                fail("expected `,` or `}`");
            skip_ws();
            if (!eof() && peek() == '}') {
                advance(1);
                fail("trailing comma");
            }
        }
    }

    std::string_view s_;
    const Options& opt_;
    size_t i_ = 0;
    Pos pos_;
};

}  // namespace

ParseResult parse(std::string_view text, const Options& options) {
    return Parser(text, options).run();
}

std::string describe_unexpected(const Value& v) {
    switch (v.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::Integer:
            return "integer `" + v.text + "`";
        case Kind::Float: {
            std::string t = v.text;
            return "floating point `" + t + "`";
        }
        case Kind::String:
            return "string " + quote(v.text);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            append_utf8(out, next_code_point(s, i));
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace support::json
