#pragma once
// The process environment as UTF-8 text on every platform.
#include <optional>
#include <string>

namespace platform {

// None when the variable is unset. Windows reads the wide form, so non-ASCII values survive.
std::optional<std::string> environment_variable(const std::string& name);
// Sets the variable, or removes it for none; false when the platform refused.
bool set_environment_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace platform
