/*
 * Reads JSON with one grammar in two modes: parse builds a tree of Values, validate only checks.
 * On text that passed validate, a View walks the raw bytes, skipping whole values and decoding
 * strings and numbers on request, and write_compact_sorted rewrites the document without white
 * space and with sorted keys. Those two skip the grammar checks, so validate has to come first.
 * Errors carry the line and column reached when they were raised.
 */
#include "support/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "support/text.h"

namespace support::json {

// A linear search in which the first of several equal keys wins, whereas write_compact_sorted
// keeps the last. The pointer leads into members and dies when that changes.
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
    // from_chars leaves d untouched when the value is out of range and does not say whether it was
    // too large or too small, so the text has to decide.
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
            // The cap keeps a long run of exponent digits from overflowing; 100000 is already far
            // beyond a double's range of about 308.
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
    // For 1e400 this is 400 + 1 - 0 = 401, so infinity. For 0.001e-400 it is -400 + 1 - 4 + 1 =
    // -402, so zero; the last 1 takes back the point itself, which the index of the first
    // significant digit had counted.
    const long magnitude = exponent + int_digits -
                           static_cast<long>(first == std::string_view::npos ? 0 : first) +
                           (point != std::string_view::npos && first > point ? 1 : 0);
    const double value = magnitude > 0 ? HUGE_VAL : 0.0;
    return negative ? -value : value;
}

// Thrown by fail from any depth of the recursion and caught in run or decode_string, so it never
// leaves the parser.
struct Failure {
    ParseError error;
};

// Integer digits as written (sign included) into sign, magnitude and overflow.
void integer_parts(std::string_view text, bool& negative, uint64_t& magnitude, bool& overflow) {
    negative = !text.empty() && text.front() == '-';
    magnitude = 0;
    overflow = false;
    for (char d : text.substr(negative ? 1 : 0)) {
        uint64_t digit = static_cast<uint64_t>(d - '0');
        // Tested before multiplying, so nothing wraps. After 1844674407370955161 a 5 still fits,
        // giving the largest uint64_t, and a 6 overflows. On overflow magnitude holds only the
        // digits read so far, so callers must look at the flag first.
        if (magnitude > (UINT64_MAX - digit) / 10) {
            overflow = true;
            return;
        }
        magnitude = magnitude * 10 + digit;
    }
}

// What a parse that only checks returns instead of a Value.
struct Checked {};

// One grammar for both ways of reading: Build false stores nothing and only checks.
template <bool Build>
class Parser {
    using Out = std::conditional_t<Build, Value, Checked>;

  public:
    // Keeps a view of the text and a reference to the options; both must outlive the parser.
    Parser(std::string_view s, const Options& o) : s_(s), opt_(o) {}

    // A string that validate() accepted, starting at its opening quote.
    std::string decode_string() {
        std::string out;
        try {
            string(&out);
        } catch (Failure&) {
            // Not reached for validated text; what was decoded stands.
        }
        return out;
    }

    std::variant<Out, ParseError> run() {
        try {
            // The mark's three bytes are stepped over with advance, so they still count in the
            // first line's column.
            if (opt_.skip_bom && s_.substr(0, 3) == "\xEF\xBB\xBF") {
                advance(3);
            }
            skip_ws();
            Out v = value(0);
            skip_ws();
            if (i_ < s_.size()) {
                // One value is the whole document: "1 2" fails here, at the 2.
                advance(1);
                fail("trailing characters");
            }
            return v;
        } catch (Failure& f) {
            return f.error;
        }
    }

  private:
    // For a bad byte, callers step over it before they fail, so the column includes it. At the end
    // of the text there is nothing to step over.
    [[noreturn]] void fail(const std::string& msg) { throw Failure{ParseError{msg, here()}}; }

    // The line and column at the current byte, counted up from the last time it was asked.
    Pos here() {
        // Counts bytes, not characters, so a two-byte letter adds 2 to the column. Going on from
        // the last count keeps the total work linear, although a building parse asks after each
        // value; it relies on the read position never moving back.
        for (; counted_ < i_; ++counted_) {
            if (s_[counted_] == '\n') {
                ++pos_.line;
                pos_.column = 0;
            } else {
                ++pos_.column;
            }
        }
        return pos_;
    }

    void advance(size_t n) { i_ = std::min(i_ + n, s_.size()); }
    bool eof() const { return i_ >= s_.size(); }
    // Needs a preceding check that the end is not reached, as the index is not tested.
    char peek() const { return s_[i_]; }

    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++i_;
        }
    }

    // depth is the number of arrays and objects around this value. The first byte alone selects
    // the rule, and the chosen rule consumes exactly its own value.
    Out value(size_t depth) {
        if (eof()) {
            fail("EOF while parsing a value");
        }
        Out v;
        const char c = peek();
        switch (c) {
            case 'n':
                literal("null");
                break;
            case 't':
                literal("true");
                if constexpr (Build) {
                    v.kind = Kind::Bool;
                    v.boolean = true;
                }
                break;
            case 'f':
                literal("false");
                if constexpr (Build) {
                    v.kind = Kind::Bool;
                }
                break;
            case '"':
                if constexpr (Build) {
                    v.kind = Kind::String;
                    string(&v.text);
                } else {
                    string(nullptr);
                }
                break;
            case '[':
                // The outermost container is level 1, so with a max_depth of 2 the text [[1]]
                // passes and [[[1]]] fails at its third bracket.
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
        if constexpr (Build) {
            // Taken after the value was consumed, so it is the position right behind its last
            // byte, before any white space.
            v.end = here();
        }
        return v;
    }

    // What follows the word is left to the caller: "nullx" reads as null and then fails as
    // trailing characters.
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

    bool digit_here() const { return !eof() && peek() >= '0' && peek() <= '9'; }

    Out number() {
        const size_t start = i_;
        if (peek() == '-') {
            advance(1);
        }
        if (eof()) {
            fail("EOF while parsing a value");
        }
        if (peek() == '0') {
            advance(1);
            // A leading zero must stand alone before the point or exponent: 0, -0 and 0.5 pass, 01
            // does not.
            if (digit_here()) {
                advance(1);
                fail("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (digit_here()) {
                ++i_;
            }
        } else {
            advance(1);
            fail("invalid number");
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            advance(1);
            if (!digit_here()) {
                if (!eof())
                    advance(1);
                fail(eof() ? "EOF while parsing a value" : "invalid number");
            }
            while (digit_here()) {
                ++i_;
            }
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance(1);
            if (!eof() && (peek() == '+' || peek() == '-')) {
                advance(1);
            }
            if (!digit_here()) {
                if (!eof())
                    advance(1);
                fail(eof() ? "EOF while parsing a value" : "invalid number");
            }
            while (digit_here()) {
                ++i_;
            }
        }
        const std::string_view token = s_.substr(start, i_ - start);
        // Only a float can be out of range; an integer too wide keeps its digits.
        const double number = is_float || Build ? read_double(token) : 0;
        // 1e400 reads as infinity and is refused, while 1e-400 reads as zero and passes.
        if (is_float && std::isinf(number)) {
            fail("number out of range");
        }
        Out v;
        if constexpr (Build) {
            v.number = number;
            // The token is kept as written because a double holds only about 17 significant
            // digits; a long integer stays exact here.
            v.text = std::string(token);
            if (is_float) {
                v.kind = Kind::Float;
                // Taken from the token, so the sign of -0.0 is kept.
                v.negative = token.front() == '-';
            } else {
                v.kind = Kind::Integer;
                integer_parts(token, v.negative, v.magnitude, v.integer_overflow);
            }
        }
        return v;
    }

    // Takes exactly four hex digits of either case, so 00e9 gives 0xE9. Each digit is consumed
    // before it is judged, which puts the error position behind a bad one.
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

    // Reads a string; its decoded text goes to out unless that is null.
    void string(std::string* out) {
        // Callers have already seen a quote at this position.
        advance(1);  // opening quote
        auto put = [out](char c) {
            if (out != nullptr) {
                *out += c;
            }
        };
        for (;;) {
            if (eof()) {
                fail("EOF while parsing a string");
            }
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance(1);
                return;
            }
            // Raw control characters, line breaks included, are not allowed in a string; they have
            // to be written as escapes.
            if (c < 0x20) {
                advance(1);
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance(1);
                if (eof()) {
                    fail("EOF while parsing a string");
                }
                const char e = peek();
                advance(1);
                switch (e) {
                    case '"':
                        put('"');
                        break;
                    case '\\':
                        put('\\');
                        break;
                    case '/':
                        put('/');
                        break;
                    case 'b':
                        put('\b');
                        break;
                    case 'f':
                        put('\f');
                        break;
                    case 'n':
                        put('\n');
                        break;
                    case 'r':
                        put('\r');
                        break;
                    case 't':
                        put('\t');
                        break;
                    case 'u': {
                        unsigned cp = hex4();
                        // A low surrogate can only be the second half of a pair, so one standing
                        // first is refused.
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
                        if (out != nullptr) {
                            append_utf8(*out, static_cast<char32_t>(cp));
                        }
                        break;
                    }
                    default:
                        fail("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                // A run of plain ASCII at once: the common case, and the bulk of large bodies.
                size_t j = i_ + 1;
                // The current byte has passed the tests for quote, control character and
                // backslash, so the run holds at least one byte and the loop advances.
                while (j < s_.size()) {
                    const unsigned char d = static_cast<unsigned char>(s_[j]);
                    if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') {
                        break;
                    }
                    ++j;
                }
                if (out != nullptr) {
                    out->append(s_.substr(i_, j - i_));
                }
                i_ = j;
                continue;
            }
            // Copy one UTF-8 character, refusing invalid sequences.
            size_t j = i_;
            const char32_t cp = next_code_point(s_, j);
            // next_code_point gives U+FFFD for an invalid sequence, but the text may also contain
            // that character itself. Only the bytes EF BF BD tell the two apart.
            if (cp == 0xFFFD && s_.substr(i_, 3) != "\xEF\xBF\xBD") {
                advance(1);
                fail("invalid unicode code point");
            }
            if (out != nullptr) {
                out->append(s_.substr(i_, j - i_));
            }
            i_ = j;
        }
    }

    Out array(size_t depth) {
        // Checked before descending, so the limit also bounds how deep the parser's recursion can
        // use the stack.
        if (depth > opt_.max_depth) {
            advance(1);
            fail("recursion limit exceeded");
        }
        Out v;
        if constexpr (Build) {
            v.kind = Kind::Array;
        }
        advance(1);
        skip_ws();
        // The empty list is handled apart, because inside the loop a value has to follow.
        if (!eof() && peek() == ']') {
            advance(1);
            return v;
        }
        if (eof())
            fail("EOF while parsing a list");
        for (;;) {
            skip_ws();
            if constexpr (Build) {
                v.items.push_back(value(depth));
            } else {
                value(depth);
            }
            if (closed(']', "EOF while parsing a list", "expected `,` or `]`"))
                return v;
        }
    }

    Out object(size_t depth) {
        if (depth > opt_.max_depth) {
            advance(1);
            fail("recursion limit exceeded");
        }
        Out v;
        if constexpr (Build) {
            v.kind = Kind::Object;
        }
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
            std::string key;
            // Equal keys are neither refused nor merged: the tree keeps each member in text order.
            // The position behind a key is stored at the same index as its member.
            if constexpr (Build) {
                string(&key);
                v.key_ends.push_back(here());
            } else {
                string(nullptr);
            }
            skip_ws();
            if (eof())
                fail("EOF while parsing an object");
            if (peek() != ':') {
                advance(1);
                fail("expected `:`");
            }
            advance(1);
            skip_ws();
            if constexpr (Build) {
                Value member = value(depth);
                v.members.emplace_back(std::move(key), std::move(member));
            } else {
                value(depth);
            }
            if (closed('}', "EOF while parsing an object", "expected `,` or `}`"))
                return v;
        }
    }

    // After a list's item or an object's member: true at the close; past a comma, the next one
    // must follow.
    bool closed(char close, const char* at_eof, const char* neither) {
        // Called right after a value. The separator is consumed before it is judged, so an error
        // position includes it.
        skip_ws();
        if (eof())
            fail(at_eof);
        const char c = peek();
        advance(1);
        if (c == close)
            return true;
        if (c != ',')
            fail(neither);
        skip_ws();
        // Looking past the comma here gives [1,] its own message; otherwise the next round would
        // only report that a value is expected.
        if (!eof() && peek() == close) {
            advance(1);
            fail("trailing comma");
        }
        return false;
    }

    std::string_view s_;
    const Options& opt_;
    // The next byte to read. It never goes beyond the text's size, and counted_ never goes beyond
    // it.
    size_t i_ = 0;
    size_t counted_ = 0;  // here() has counted lines and columns up to this byte
    Pos pos_;
};

}  // namespace

ParseResult parse(std::string_view text, const Options& options) {
    // The tree owns copies of its strings and numbers, so it may outlive the text.
    return Parser<true>(text, options).run();
}

std::optional<ParseError> validate(std::string_view text, const Options& options) {
    // The same rules run without storing anything, so validate and parse accept the same texts
    // under the same options.
    auto result = Parser<false>(text, options).run();
    if (auto* error = std::get_if<ParseError>(&result)) {
        return std::move(*error);
    }
    return std::nullopt;
}

Pos position_at(std::string_view text, size_t offset) {
    // offset is the number of bytes before the position, and one beyond the text is cut to its
    // end. For "a\nbc" and offset 4, one line break is counted and the column is 4 - 1 - 1 = 2.
    text = text.substr(0, offset);
    Pos pos;
    const size_t last_line_end = text.rfind('\n');
    pos.line += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    pos.column =
        last_line_end == std::string_view::npos ? text.size() : text.size() - last_line_end - 1;
    return pos;
}

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_ws(std::string_view s, size_t i) {
    while (i < s.size() && is_ws(s[i])) {
        ++i;
    }
    return i;
}

// The scanners below read text that validate() accepted; they stay in bounds on any text.

// From the opening quote to right after the closing one. A quote ends the string unless an odd
// run of backslashes stands before it.
size_t skip_string(std::string_view s, size_t i) {
    const size_t open = i;
    ++i;
    while (i < s.size()) {
        const void* q = std::memchr(s.data() + i, '"', s.size() - i);
        if (q == nullptr) {
            break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
        size_t backslashes = 0;
        // Counts the backslashes right before the quote, going back no further than the opening
        // one. After an even number, such as two, they escape each other and the quote closes the
        // string; after an odd number the quote itself is escaped and the search goes on.
        while (at - backslashes > open + 1 && s[at - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return at + 1;
        }
        i = at + 1;
    }
    return s.size();
}

size_t skip_number(std::string_view s, size_t i) {
    // Takes any run of bytes that can occur in a number. On validated text that is exactly one
    // number, since a comma, a bracket or white space must follow it.
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '+' ||
                            s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
        ++i;
    }
    return i;
}

// Returns the offset right behind the value that starts at i, or the text's size when it is cut
// short.
size_t skip_value(std::string_view s, size_t i) {
    if (i >= s.size()) {
        return s.size();
    }
    switch (s[i]) {
        case '"':
            return skip_string(s, i);
        case '{':
        case '[': {
            // One counter serves both bracket kinds, as validation has already paired them.
            // Strings are jumped over whole, so a bracket inside one does not count. A loop
            // instead of recursion means that nesting costs no stack here.
            size_t depth = 0;
            while (i < s.size()) {
                const char c = s[i];
                if (c == '"') {
                    i = skip_string(s, i);
                    continue;
                }
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return i + 1;
                }
                ++i;
            }
            return s.size();
        }
        case 't':
        case 'n':
            return std::min(i + 4, s.size());
        case 'f':
            return std::min(i + 5, s.size());
        default:
            return skip_number(s, i);
    }
}

Kind kind_at(std::string_view s, size_t begin, size_t end) {
    if (begin >= s.size()) {
        return Kind::Null;
    }
    switch (s[begin]) {
        case '"':
            return Kind::String;
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case 't':
        case 'f':
            return Kind::Bool;
        case 'n':
            return Kind::Null;
        default:
            // The spelling decides, not the value: 1e2 is Float although it is a whole number. The
            // parser draws the same line.
            return s.substr(begin, end - begin).find_first_of(".eE") == std::string_view::npos
                       ? Kind::Integer
                       : Kind::Float;
    }
}

std::string decode_string(std::string_view raw) {
    const Options options;
    // The checking parser is enough, since decoding writes to the string it is given. The options
    // have to be a named local because the parser keeps a reference to them.
    return Parser<false>(raw, options).decode_string();
}

// The decoded key of a string starting at begin: a view of the text when it has no escapes,
// else decoded into scratch.
std::string_view key_at(std::string_view s, size_t begin, size_t end, std::string& scratch) {
    const std::string_view raw = s.substr(begin, end - begin);
    // The result points either into the text or into scratch. In the second case it holds only
    // until scratch is written again.
    if (raw.find('\\') == std::string_view::npos) {
        return raw.substr(1, raw.size() - 2);
    }
    scratch = decode_string(raw);
    return scratch;
}

}  // namespace

// Making a View scans its whole value to find the end, so walking down level by level reads inner
// bytes once per level. kind_ is computed from end_, so end_ must be declared before it.
View::View(std::string_view text, size_t begin)
    : text_(text),
      begin_(begin),
      end_(skip_value(text, begin)),
      kind_(kind_at(text, begin, end_)) {}

View View::root(std::string_view text) {
    // Only white space is skipped; text that begins with a byte order mark has to be passed
    // without it.
    return View(text, skip_ws(text, 0));
}

std::string View::string() const {
    // Only for a View of kind String: the decoder takes the first byte for the opening quote
    // without looking at it.
    return decode_string(raw());
}

View::Integer View::integer() const {
    Integer n;
    // Only for kind Integer, since each byte after the sign is taken for a digit. A number too
    // wide for 64 bits sets overflow instead of failing.
    integer_parts(raw(), n.negative, n.magnitude, n.overflow);
    return n;
}

double View::number() const {
    return read_double(raw());
}

void View::for_each_member(const std::function<bool(const Member&)>& fn) const {
    if (kind_ != Kind::Object) {
        return;
    }
    // Shared by all members of the walk, so a key that had escapes is valid only during its call
    // of fn; a callback that keeps it must copy it.
    std::string scratch;
    size_t i = skip_ws(text_, begin_ + 1);
    while (i < end_ && text_[i] == '"') {
        const size_t key_end = skip_string(text_, i);
        // From the key's end, the inner skip reaches the colon, the 1 steps over it and the outer
        // skip reaches the value.
        Member m{key_at(text_, i, key_end, scratch), i, key_end,
                 View(text_, skip_ws(text_, skip_ws(text_, key_end) + 1))};
        if (!fn(m)) {
            return;
        }
        // The value's end is already known from building its View, so going on to the next member
        // needs no second scan. Anything but a comma ends the walk.
        i = skip_ws(text_, m.value.end_);
        if (i >= end_ || text_[i] != ',') {
            return;
        }
        i = skip_ws(text_, i + 1);
    }
}

void View::for_each_item(const std::function<bool(const View&)>& fn) const {
    if (kind_ != Kind::Array) {
        return;
    }
    size_t i = skip_ws(text_, begin_ + 1);
    // An empty list stops here at once, before a View is made of its closing bracket.
    while (i < end_ && text_[i] != ']') {
        const View item(text_, i);
        if (!fn(item)) {
            return;
        }
        i = skip_ws(text_, item.end_);
        if (i >= end_ || text_[i] != ',') {
            return;
        }
        i = skip_ws(text_, i + 1);
    }
}

std::optional<View> View::find(std::string_view key) const {
    std::optional<View> found;
    for_each_member([&](const Member& m) {
        if (m.key == key) {
            found = m.value;
            return false;
        }
        return true;
    });
    return found;
}

namespace {

// text: the number as written, or the decoded string.
std::string describe(Kind kind, bool boolean, const std::string& text) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return std::string("boolean `") + (boolean ? "true" : "false") + "`";
        case Kind::Integer:
            return "integer `" + text + "`";
        case Kind::Float:
            return "floating point `" + text + "`";
        case Kind::String:
            return "string " + quote(text);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

}  // namespace

std::string describe_unexpected(const View& v) {
    const Kind kind = v.kind();
    // The flag is asked for only on a boolean. A string is decoded here and quoted again by
    // describe, so the message shows it in one spelling however the text escaped it.
    return describe(kind, kind == Kind::Bool && v.boolean(),
                    kind == Kind::String ? v.string() : std::string(v.raw()));
}

namespace {

// Writes a validated document as nlohmann::json would dump it after parsing it.
class SortedWriter {
  public:
    // The text must have passed validation: the methods below index it without bounds checks and
    // do not verify separators.
    explicit SortedWriter(std::string_view s) : s_(s) {}

    std::optional<std::string> run() {
        out_.reserve(s_.size());  // the output is about as long: no copies while it grows
        size_t i = skip_ws(s_, 0);
        // Fails only for a number that no finite double can hold; the part written so far is then
        // dropped.
        if (!value(i)) {
            return std::nullopt;
        }
        return std::move(out_);
    }

  private:
    // Where a member starts in the text (its key) and in the output; offsets fit 32 bits because
    // run() is only used on texts below 1 GiB.
    struct Entry {
        uint32_t key;
        uint32_t out;
    };

    // On entry i is at the value's first byte, on return right behind its last one. The other
    // writers keep the same contract, and after a false the output is incomplete.
    bool value(size_t& i) {
        switch (s_[i]) {
            case '{':
                return object(i);
            case '[':
                return array(i);
            case '"':
                string(i);
                return true;
            case 't':
                out_ += "true";
                i += 4;
                return true;
            case 'f':
                out_ += "false";
                i += 5;
                return true;
            case 'n':
                out_ += "null";
                i += 4;
                return true;
            default:
                return number(i);
        }
    }

    void string(size_t& i) {
        const size_t end = skip_string(s_, i);
        const std::string_view raw = s_.substr(i, end - i);
        // Without escapes the text is already in the written form.
        if (raw.find('\\') == std::string_view::npos) {
            out_ += raw;
        } else {
            out_ += quote(decode_string(raw));
        }
        i = end;
    }

    // Integers as nlohmann reads them: a signed 64-bit value when negative, unsigned otherwise,
    // a double when they do not fit.
    bool number(size_t& i) {
        const size_t end = skip_number(s_, i);
        const std::string_view token = s_.substr(i, end - i);
        i = end;
        if (token.find_first_of(".eE") == std::string_view::npos) {
            bool negative = false;
            uint64_t magnitude = 0;
            bool overflow = false;
            integer_parts(token, negative, magnitude, overflow);
            // A negative integer may reach 2 to the power of 63, the size of the lowest signed
            // 64-bit value. So -9223372036854775808 is kept digit by digit, and one less goes on
            // as a double.
            if (!overflow && (!negative || magnitude <= (uint64_t{1} << 63))) {
                // -0 is written as 0, since an integer has no negative zero. Other tokens can be
                // copied, because the grammar allows no leading zeros and no plus sign.
                out_ += magnitude == 0 ? std::string_view("0") : token;
                return true;
            }
        }
        const double d = read_double(token);
        // An integer of 400 digits passes validation, as only floats are range-checked there, but
        // as a double it is infinite.
        if (!std::isfinite(d)) {
            return false;
        }
        // The library formats the double itself, so the spelling matches its own dump: 1e2 becomes
        // 100.0.
        out_ += nlohmann::json(d).dump();
        return true;
    }

    bool array(size_t& i) {
        out_ += '[';
        i = skip_ws(s_, i + 1);
        if (s_[i] == ']') {
            out_ += ']';
            ++i;
            return true;
        }
        for (;;) {
            if (!value(i)) {
                return false;
            }
            i = skip_ws(s_, i);
            // After an item validated text has either the bracket or a comma, so one test settles
            // which, and both are stepped over.
            if (s_[i++] == ']') {
                out_ += ']';
                return true;
            }
            out_ += ',';
            i = skip_ws(s_, i);
        }
    }

    bool object(size_t& i) {
        // Members are first written in text order, and only an object found out of order is
        // rewritten. Objects that are already sorted cost no extra copy.
        const size_t start = out_.size();
        out_ += '{';
        i = skip_ws(s_, i + 1);
        std::vector<Entry> entries;
        bool in_order = true;
        while (s_[i] == '"') {
            const auto key = static_cast<uint32_t>(i);
            // Each key must be greater than the one before. An equal key also counts as out of
            // order, so duplicates always reach reorder.
            if (in_order && !entries.empty() && !key_less(entries.back().key, key)) {
                in_order = false;
            }
            entries.push_back({key, static_cast<uint32_t>(out_.size())});
            string(i);
            out_ += ':';
            i = skip_ws(s_, skip_ws(s_, i) + 1);
            if (!value(i)) {
                return false;
            }
            i = skip_ws(s_, i);
            if (s_[i] != ',') {
                break;
            }
            out_ += ',';
            i = skip_ws(s_, i + 1);
        }
        // Both ways out of the loop, an empty object and a last member without a comma, leave i on
        // the brace.
        ++i;  // the closing brace
        if (!in_order) {
            // The 1 leaves the opening brace in place. Inner objects were finished by value
            // before, so whole members can be moved as they are.
            reorder(start + 1, entries);
        }
        out_ += '}';
        return true;
    }

    // Rewrites the members written since `from` in key order, keeping only the last of a key.
    void reorder(size_t from, std::vector<Entry>& entries) {
        // A copy, because out_ is cut back and filled again from these bytes.
        const std::string written = out_.substr(from);
        auto member = [&](size_t k) {
            const size_t begin = entries[k].out - from;
            // The next member's start less 1 leaves out the comma between the two; the last member
            // runs to the end.
            const size_t end =
                k + 1 < entries.size() ? entries[k + 1].out - from - 1 : written.size();
            return std::string_view(written).substr(begin, end - begin);
        };
        std::vector<uint32_t> order(entries.size());
        for (uint32_t k = 0; k < order.size(); ++k) {
            order[k] = k;
        }
        // The stable sort keeps equal keys in text order, so the last of a group is the last one
        // written. For {"b":1,"a":2,"b":3} the order is a, first b, second b; the first b is
        // passed over and "a":2,"b":3 remains.
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return key_less(entries[a].key, entries[b].key);
        });
        out_.resize(from);
        bool first = true;
        for (size_t n = 0; n < order.size(); ++n) {
            if (n + 1 < order.size() &&
                !key_less(entries[order[n]].key, entries[order[n + 1]].key)) {
                continue;  // a later member has the same key
            }
            if (!first) {
                out_ += ',';
            }
            first = false;
            out_ += member(order[n]);
        }
    }

    // Keys compare as their decoded bytes (std::map's order in nlohmann).
    bool key_less(uint32_t a, uint32_t b) {
        // Two buffers are needed, as both keys may have escapes and their views must hold at the
        // same time.
        const std::string_view ka = key_at(s_, a, skip_string(s_, a), scratch_a_);
        const std::string_view kb = key_at(s_, b, skip_string(s_, b), scratch_b_);
        return ka < kb;
    }

    std::string_view s_;
    std::string out_;
    std::string scratch_a_;
    std::string scratch_b_;
};

}  // namespace

std::optional<std::string> write_compact_sorted(std::string_view text) {
    // Entry stores offsets in 32 bits. The limit lies well below that range because the output can
    // be longer than the text, as when 1e2 becomes 100.0.
    if (text.size() >= (size_t{1} << 30)) {
        return std::nullopt;
    }
    return SortedWriter(text).run();
}

std::string describe_unexpected(const Value& v) {
    // text already holds the decoded string or the number as written, so nothing has to be decoded
    // here.
    return describe(v.kind, v.boolean, v.text);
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
