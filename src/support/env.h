#pragma once
#include <optional>
#include <string>

namespace support {
// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name);
// A test seam URL: honoured only for http://127.0.0.1:<port>/... or http://localhost:<port>/...,
// so no variable can send a key or token elsewhere. Logged once when honoured.
std::optional<std::string> loopback_test_url(const char* name);
}  // namespace support
