#pragma once
// A strict JSON reader (RFC 8259). Unlike nlohmann it keeps repeated keys (so callers can refuse
// them), refuses a leading byte-order mark unless asked, tells integers from floats, bounds nesting
// and reports errors with byte line/column positions in the style "… at line L column C".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

struct Pos {
    size_t line = 1;
    size_t column = 0;  // bytes consumed on the line
};

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;         // decoded string, or the number as written
    bool negative = false;    // Integer: sign
    uint64_t magnitude = 0;   // Integer: absolute value (when it fits)
    bool integer_overflow = false;  // Integer too large for 64 bits
    double number = 0;        // Float (and Integer as a double)
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in document order, repeats kept
    std::vector<Pos> key_ends;  // position right after each member's key
    Pos end;                    // position right after the value

    const Value* find(std::string_view key) const;  // first member with that key
    bool is_null() const { return kind == Kind::Null; }
};

struct ParseError {
    std::string message;  // e.g. "expected value"
    Pos pos;
    std::string describe() const;  // message + " at line L column C"
};

struct Options {
    bool skip_bom = false;   // drop one leading UTF-8 byte-order mark
    size_t max_depth = 128;  // deeper nesting is an error
};

using ParseResult = std::variant<Value, ParseError>;

ParseResult parse(std::string_view text, const Options& options = {});

// How a value is named in type-mismatch messages: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "map", "sequence".
std::string describe_unexpected(const Value& v);

// A JSON string literal: quote and reverse solidus escaped, \b \t \n \f \r, other controls as
// \u00xx (lower-case), everything else raw UTF-8 (the solidus too). Invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view s);

}  // namespace support::json
