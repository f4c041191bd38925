#pragma once
// Filters that keep API keys, bearer tokens and user names in home-folder paths out of what is
// stored in the event log and sent to the ingest endpoint. Any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Named for the upload, which sends only what these filters let through; they live here because
// the event log stores nothing they have not been over.
namespace log_upload {

// The fixed beginning of every xAI API key.
inline constexpr std::string_view kXaiKeyPrefix = "xai-";
// True when the text holds that prefix in any case.
bool holds_key_prefix(std::string_view text);
// Longest excerpt kept in an outcome event, suffix included.
inline constexpr size_t kExcerptLimit = 20480;
// Appended to a cut text: U+2026 and "[truncated]", 14 bytes.
inline constexpr std::string_view kTruncatedSuffix = "\xE2\x80\xA6[truncated]";

// Masks the stored secrets the program's mask knows, then replaces API keys, bearer tokens and
// user names in home-folder paths by fixed markers.
std::string redact_secrets(std::string_view text);
// The fixed markers alone, for text the mask has already been over.
std::string redact_patterns(std::string_view text);
// Trimmed, redacted and cut to 20,480 bytes (ending in "…[truncated]" when cut); none when blank.
std::optional<std::string> redacted_excerpt(std::string_view text);
// At most limit bytes, cut on a character boundary and ending in "…[truncated]" when cut.
std::string truncate_utf8(std::string_view text, size_t limit);

}  // namespace log_upload
