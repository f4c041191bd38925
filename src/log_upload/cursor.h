#pragma once
// upload_cursor.json: how far the ingest endpoint has accepted the event log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace log_upload {

struct UploadCursor {
    uint64_t byte_offset = 0;
    std::optional<std::string> last_success_at;
    bool operator==(const UploadCursor&) const = default;
};

std::filesystem::path cursor_path();
// Compact JSON, members in declared order, no line feed.
std::string to_json(const UploadCursor& cursor);
// Never fails: a missing or invalid file gives offset 0 and no last success.
UploadCursor load_cursor();
// Written to a temporary file and renamed, so a crash never leaves a damaged cursor behind. A
// failure is logged once while it lasts.
support::Status save_cursor(const UploadCursor& cursor);

}  // namespace log_upload
