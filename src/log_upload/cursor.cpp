/*
 * Keeps the upload position in a small JSON file in the application's data folder. load_cursor
 * accepts the file whole or falls back to the default cursor, so a caller never gets a half-read
 * one. save_cursor writes the file and hands each result, good or bad, to log_save_failure, which
 * remembers the last failure under its own mutex.
 */
#include "log_upload/cursor.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/fs.h"
#include "settings/settings.h"
#include "support/app_log.h"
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
    // The error_code overload keeps a failing lookup from throwing; it ends in the default cursor
    // too.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return {};
    }
    // Ours is one short line; a file past this is not ours, and is never held whole.
    constexpr uint64_t kMaxCursorBytes = 4096;
    auto read = platform::read_regular_file(path, kMaxCursorBytes);
    if (!read || read->over_limit || !support::is_valid_utf8(read->bytes)) {
        return {};
    }
    auto parsed = support::json::parse(read->bytes);
    const auto* root = std::get_if<support::json::Value>(&parsed);
    if (root == nullptr || root->kind != support::json::Kind::Object) {
        return {};
    }
    UploadCursor cursor;
    bool have_offset = false;
    // Needed beside the optional: a null leaves last_success_at empty, so the optional alone could
    // not show a repeated member.
    bool have_success = false;
    // Unknown members are ignored, but a repeated known one rejects the file. So does an offset
    // that is negative, fractional or too large, since magnitude alone would hide that.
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
    // The offset is required: a file holding just last_success_at gives the default cursor,
    // without that time.
    return have_offset ? cursor : UploadCursor{};
}

namespace {

// Said once while it lasts, and again when it changes or comes back after a save went through.
void log_save_failure(const std::filesystem::path& path, const support::Status& st) {
    static std::mutex m;
    static std::optional<std::pair<std::filesystem::path, std::string>> logged;
    const std::lock_guard<std::mutex> lock(m);
    if (st.ok()) {
        logged.reset();
        return;
    }
    // Path and error text together identify a failure, so the same error at another path is logged
    // again.
    auto now = std::make_pair(path, st.error());
    if (logged != now) {
        support::log_warn("app_lib::log_upload", "upload_cursor.json cannot be saved (" +
                                                     st.error() +
                                                     "); no batch is sent until it can be");
        logged = std::move(now);
    }
}

support::Status write_cursor(const UploadCursor& cursor) {
    auto path = cursor_path();
    QWISP_TRY(platform::create_dirs(path.parent_path()));
    return platform::write_file_atomic(path, to_json(cursor));
}

}  // namespace

support::Status save_cursor(const UploadCursor& cursor) {
    support::Status st = write_cursor(cursor);
    // Called on success too, because that is what clears the remembered failure.
    log_save_failure(cursor_path(), st);
    return st;
}

}  // namespace log_upload
