#pragma once
// The process environment as UTF-8 text on every platform.
#include <optional>
#include <string>

namespace platform {

// None when the variable is unset. Windows reads the wide form, so non-ASCII values survive.
std::optional<std::string> environment_variable(const std::string& name);
// Sets the variable, or removes it for none; false when the platform refused.
bool set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name);
// A test seam URL: honoured only for http://127.0.0.1:<port>/... or http://localhost:<port>/...,
// so no variable can send a key or token elsewhere. Logged once when honoured.
std::optional<std::string> loopback_test_url(const char* name);

}  // namespace platform
