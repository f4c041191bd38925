#pragma once
// The shell's entry points (GTK and WebKit callbacks, sources on the main loop, pool tasks and
// the page's command dispatch) use the program's one exception barrier (support/barrier.h) under
// the shell's log target.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/barrier.h"

namespace shell {

inline constexpr std::string_view kGuardTarget = "app_lib::shell";

// Call only inside a catch block: logs the exception in flight and returns the error text for
// the operation's reply.
inline std::string note_escaped(std::string_view operation) noexcept {
    return support::note_exception(kGuardTarget, operation);
}

// Runs fn; none when it returned, else the error text of what escaped it (already logged).
template <class F>
std::optional<std::string> guarded(std::string_view operation, F&& fn) noexcept {
    return support::guarded(kGuardTarget, operation, std::forward<F>(fn));
}

}  // namespace shell
