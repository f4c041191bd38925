#include "shell/startup_failure.h"

#include <windows.h>

#include "support/utf16.h"

namespace shell {

// A window program has no console: the user would see nothing at all.
void tell_startup_failure(const std::string& line) {
    MessageBoxW(nullptr, support::to_wide("Dravex.qwisp could not start.\n\n" + line).c_str(),
                L"Dravex.qwisp", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace shell
