#pragma once
// A strict JSON reader (RFC 8259). Unlike nlohmann it keeps repeated keys (so callers can refuse
// them), refuses a leading byte-order mark unless asked, tells integers from floats, bounds nesting
// and reports errors with byte line/column positions in the style "… at line L column C".
//
// Two ways to read: parse() builds a tree of Values (small files); validate() checks a document
// without building anything and View then reads it from the text on demand, so a large request
// body costs little more than its own bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    std::string text;               // decoded string, or the number as written
    bool negative = false;          // Integer: sign
    uint64_t magnitude = 0;         // Integer: absolute value (when it fits)
    bool integer_overflow = false;  // Integer too large for 64 bits
    double number = 0;              // Float (and Integer as a double)
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in document order, repeats kept
    std::vector<Pos> key_ends;                           // position right after each member's key
    Pos end;                                             // position right after the value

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

// The error parse() would give, without building the values.
std::optional<ParseError> validate(std::string_view text, const Options& options = {});

// The line and column of a byte offset, counted as the errors count them.
Pos position_at(std::string_view text, size_t offset);

// A value inside a document that validate() accepted (without skip_bom). It holds no copy and
// decodes only what is asked for; the text must outlive it. Offsets are bytes into the document.
class View {
  public:
    static View root(std::string_view text);  // the document's value

    Kind kind() const { return kind_; }
    size_t begin() const { return begin_; }
    size_t end() const { return end_; }  // right after the value
    std::string_view raw() const { return text_.substr(begin_, end_ - begin_); }

    bool boolean() const { return text_[begin_] == 't'; }
    std::string string() const;  // String: escapes decoded
    struct Integer {
        bool negative = false;
        uint64_t magnitude = 0;  // when it fits
        bool overflow = false;   // too large for 64 bits
    };
    Integer integer() const;  // Integer
    double number() const;    // Integer or Float

    struct Member;
    // Object: each member in document order, repeats kept, until fn returns false.
    void for_each_member(const std::function<bool(const Member&)>& fn) const;
    // Array: each element in order, until fn returns false.
    void for_each_item(const std::function<bool(const View&)>& fn) const;
    std::optional<View> find(std::string_view key) const;  // Object: the first member of that key

  private:
    View(std::string_view text, size_t begin);
    std::string_view text_;
    size_t begin_ = 0;
    size_t end_ = 0;
    Kind kind_ = Kind::Null;
};

struct View::Member {
    std::string_view key;  // decoded; valid during the call only
    size_t key_begin;      // the key's opening quote
    size_t key_end;        // right after the key's closing quote
    View value;
};

// How a value is named in type-mismatch messages: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "map", "sequence".
std::string describe_unexpected(const Value& v);
std::string describe_unexpected(const View& v);

// A JSON string literal: quote and reverse solidus escaped, \b \t \n \f \r, other controls as
// \u00xx (lower-case), everything else raw UTF-8 (the solidus too). Invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view s);

// A document that validate() accepted, written as nlohmann::json parses and dumps it compactly:
// no white space, each object's members in byte order of their keys with only the last of a
// repeated key, strings as quote() writes them, numbers in nlohmann's forms. Nothing when
// nlohmann would refuse the document (a number beyond the range of a double). Holds only the
// output and a few bytes per member of the objects being written.
std::optional<std::string> write_compact_sorted(std::string_view text);

}  // namespace support::json
