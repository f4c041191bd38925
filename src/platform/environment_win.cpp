#include <cstdlib>

#include "platform/environment.h"
#include "support/utf16.h"

namespace platform {

std::optional<std::string> environment_variable(const std::string& name) {
    const wchar_t* v = ::_wgetenv(support::to_wide(name).c_str());
    return v ? std::optional<std::string>(support::from_wide(v)) : std::nullopt;
}

bool set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    // An empty value removes the variable; the C run time's narrow copy follows the wide one.
    const std::wstring v = value ? support::to_wide(*value) : std::wstring();
    return ::_wputenv_s(support::to_wide(name).c_str(), v.c_str()) == 0;
}

}  // namespace platform
