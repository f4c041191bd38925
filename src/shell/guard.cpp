#include "shell/guard.h"

#include "support/app_log.h"

namespace shell {

std::string note_escaped(std::string_view operation) noexcept {
    try {
        std::string what = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::string text = "internal error in " + std::string(operation) + ": " + what;
        support::log_error("app_lib::shell", text);
        return text;
    } catch (...) {
        // Out of memory while reporting: the short text needs no allocation beyond SSO.
        return "internal error";
    }
}

}  // namespace shell
