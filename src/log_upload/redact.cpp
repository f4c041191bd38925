// Placeholder bodies so that the library links while the module is written.
#include "log_upload/redact.h"

namespace log_upload {
std::string redact_secrets(std::string_view text) { return std::string(text); }
std::string redacted_excerpt(std::string_view text) { return std::string(text); }
std::string truncate_utf8(std::string_view text, size_t) { return std::string(text); }
}  // namespace log_upload
