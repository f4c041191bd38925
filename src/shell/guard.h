#pragma once
// The exception barrier of the shell's entry points: GTK and WebKit callbacks, sources on the
// main loop, pool tasks and the page's command dispatch. Nothing that escapes an operation may end
// the program; it is logged once and becomes that operation's error.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Logs the exception in flight (call it only inside a catch block) and returns the error text for
// the operation's reply.
std::string note_escaped(std::string_view operation) noexcept;

// Runs fn; none when it returned, else the error text of what escaped it (already logged).
template <class F>
std::optional<std::string> guarded(std::string_view operation, F&& fn) noexcept {
    try {
        fn();
        return std::nullopt;
    } catch (...) {
        return note_escaped(operation);
    }
}

}  // namespace shell
