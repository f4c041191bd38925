/*
 * Turns an exception into text and logs it, catching whatever the reporting itself throws, so both
 * functions can stand last in a thread or callback.
 */
#include "support/barrier.h"

#include <string>

#include "support/app_log.h"

namespace support {

std::string exception_text(const std::exception_ptr& error) noexcept {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        // Building the string may itself throw, and an escape from this noexcept function would
        // end the program.
        try {
            return e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return "unknown exception";
}

std::string note_exception(std::string_view target, std::string_view what) noexcept {
    try {
        std::string text =
            std::string(what) + " failed: " + exception_text(std::current_exception());
        log_error(target, text);
        return text;
    } catch (...) {
        // Out of memory while reporting: a short text needs no allocation beyond SSO.
        return "internal error";
    }
}

}  // namespace support
