/*
 * Reads and changes the process environment through the C library, passing the bytes on
 * unconverted.
 */
#include <cstdlib>

#include "platform/environment.h"

namespace platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

bool set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    // The 1 makes setenv overwrite an existing value.
    return (value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str())) == 0;
}

}  // namespace platform
