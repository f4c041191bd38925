#pragma once
// The barrier at a thread's entry point (an Asio handler, a pool task, a library callback): an
// exception that would end the program is logged once to the application log and reported to the
// caller, who turns it into that operation's error.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace support {

// The exception's own text, or "unknown exception". Never throws.
std::string exception_text(const std::exception_ptr& error) noexcept;

// One error line: "<what> failed: <the exception's text>". Never throws.
void log_exception(std::string_view target, std::string_view what,
                   const std::exception_ptr& error) noexcept;

// Runs fn; false when it threw (the exception is logged).
template <class F>
bool run_guarded(std::string_view target, std::string_view what, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (...) {
        log_exception(target, what, std::current_exception());
    }
    return false;
}

}  // namespace support
