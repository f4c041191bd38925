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
        try {
            return e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return "unknown exception";
}

void log_exception(std::string_view target, std::string_view what,
                   const std::exception_ptr& error) noexcept {
    try {
        log_error(target, std::string(what) + " failed: " + exception_text(error));
    } catch (...) {
        // Out of memory while logging: the caller still reports the failure.
    }
}

}  // namespace support
