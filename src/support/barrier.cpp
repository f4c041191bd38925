#include "support/barrier.h"

#include <string>

#include "support/app_log.h"

namespace support {

void log_exception(std::string_view target, std::string_view what,
                   const std::exception_ptr& error) noexcept {
    try {
        std::string reason = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        log_error(target, std::string(what) + " failed: " + reason);
    } catch (...) {
        // Out of memory while logging: the caller still reports the failure.
    }
}

}  // namespace support
