#pragma once
// The one exception barrier, for every thread's entry point (an Asio handler, a pool task, a GTK
// or library callback, the page's command dispatch): an exception that would end the program is
// logged once, as the error line "<what> failed: <its text>", and that same text becomes the
// operation's error.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace support {

// The exception's own text, or "unknown exception". Never throws.
std::string exception_text(const std::exception_ptr& error) noexcept;

// Call only inside a catch block: logs the exception in flight and returns the operation's error
// text. Never throws.
std::string note_exception(std::string_view target, std::string_view what) noexcept;

// Runs fn; none when it returned, else the error text of what escaped it (already logged).
template <class F>
std::optional<std::string> guarded(std::string_view target, std::string_view what,
                                   F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return std::nullopt;
    } catch (...) {
        return note_exception(target, what);
    }
}

// The same, for a caller whose error has wording of its own: none when fn returned, else the
// escaped exception's own text (the cause), logged as above.
template <class F>
std::optional<std::string> guarded_cause(std::string_view target, std::string_view what,
                                         F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return std::nullopt;
    } catch (...) {
        std::string cause = exception_text(std::current_exception());
        (void)note_exception(target, what);
        return cause;
    }
}

// The same, for a caller that only needs to know whether fn ran to its end.
template <class F>
bool run_guarded(std::string_view target, std::string_view what, F&& fn) noexcept {
    return !guarded(target, what, std::forward<F>(fn));
}

}  // namespace support
