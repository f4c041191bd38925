#include "shell/guard.h"

#include "support/app_log.h"
#include "support/barrier.h"

namespace shell {

std::string note_escaped(std::string_view operation) noexcept {
    try {
        std::string text = "internal error in " + std::string(operation) + ": " +
                           support::exception_text(std::current_exception());
        support::log_error("app_lib::shell", text);
        return text;
    } catch (...) {
        // Out of memory while reporting: the short text needs no allocation beyond SSO.
        return "internal error";
    }
}

}  // namespace shell
