#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace log_upload {

// Replaces API keys, bearer tokens and user names in home-folder paths by fixed markers.
std::string redact_secrets(std::string_view text);
// Trimmed, redacted and cut to 20,480 bytes (ending in "…[truncated]" when cut).
std::string redacted_excerpt(std::string_view text);
// At most limit bytes, cut on a character boundary and ending in "…[truncated]" when cut.
std::string truncate_utf8(std::string_view text, size_t limit);

}  // namespace log_upload
