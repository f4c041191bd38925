#pragma once
// Unicode text helpers over UTF-8 strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters at both ends.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Decodes invalid sequences as U+FFFD.
std::string utf8_lossy(std::string_view s);

// Full Unicode case mapping (for example "ß" upper-cases to "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Number of code points in valid UTF-8 (invalid bytes count one each).
size_t code_point_count(std::string_view s);

// Decodes the code point starting at byte i; advances i. Invalid bytes give U+FFFD and advance one.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);

// ASCII letters lower-cased, every other byte kept (for protocol tokens and seam values).
std::string ascii_lower(std::string_view s);
// True when s begins with lower_prefix, ASCII letters of s compared without case.
bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix);

// The longest prefix of s of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

}  // namespace support
