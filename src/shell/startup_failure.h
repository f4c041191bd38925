#pragma once
// Telling the user that the program could not start, where its standard error is not seen.
#include <string>

namespace shell {
// Shows a start-up failure's line to the user and returns once they have read it; does nothing
// where the line on standard error is what the user sees.
void tell_startup_failure(const std::string& line);
}  // namespace shell
