#include "log_upload/cursor.h"

#include <system_error>
#include <variant>

#include "platform/fs.h"
#include "settings/settings.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace log_upload {

std::filesystem::path cursor_path() {
    return settings::app_data_dir() / "upload_cursor.json";
}

std::string to_json(const UploadCursor& cursor) {
    return "{\"byte_offset\":" + std::to_string(cursor.byte_offset) + ",\"last_success_at\":" +
           (cursor.last_success_at ? support::json::quote(*cursor.last_success_at) : "null") + "}";
}

UploadCursor load_cursor() {
    auto path = cursor_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return {};
    }
    auto text = platform::read_file(path);
    if (!text || !support::is_valid_utf8(*text)) {
        return {};
    }
    auto parsed = support::json::parse(*text);
    const auto* root = std::get_if<support::json::Value>(&parsed);
    if (root == nullptr || root->kind != support::json::Kind::Object) {
        return {};
    }
    UploadCursor cursor;
    bool have_offset = false;
    bool have_success = false;
    for (const auto& [key, value] : root->members) {
        if (key == "byte_offset") {
            if (have_offset || value.kind != support::json::Kind::Integer || value.negative ||
                value.integer_overflow) {
                return {};
            }
            cursor.byte_offset = value.magnitude;
            have_offset = true;
        } else if (key == "last_success_at") {
            if (have_success) {
                return {};
            }
            if (value.kind == support::json::Kind::String) {
                cursor.last_success_at = value.text;
            } else if (value.kind != support::json::Kind::Null) {
                return {};
            }
            have_success = true;
        }
    }
    return have_offset ? cursor : UploadCursor{};
}

support::Status save_cursor(const UploadCursor& cursor) {
    auto path = cursor_path();
    QWISP_TRY(platform::create_dirs(path.parent_path()));
    return platform::write_file_atomic(path, to_json(cursor));
}

}  // namespace log_upload
