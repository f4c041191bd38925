#pragma once
// The one conversion between our UTF-8 text and the UTF-16 that Windows calls take, and between
// UTF-8 text and file-system paths. Never the narrow code-page forms: those turn "ü" into "Ã¼".
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// Invalid UTF-8 becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string from_utf16(std::u16string_view utf16);

// wchar_t text for the Windows calls (wchar_t is UTF-16 there).
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide);

std::filesystem::path path_from_utf8(std::string_view utf8);
// Unconvertible parts of a Windows path become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace support
