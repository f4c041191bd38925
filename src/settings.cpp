/*
 * Keeps the user's preferences in one JSON file and picks the folder it lives in. Nothing is
 * cached: each getter reads the file again, and each setter goes through update_preferences, which
 * loads, changes and saves the whole record under one mutex. The helpers ending in _locked expect
 * that mutex to be held already. Reading can also write, since a missing or rejected file is
 * replaced with fresh defaults.
 */
#include "settings.h"

#include <array>
#include <mutex>
#include <variant>

#include "platform/known_folders.h"
#include "settings/internal.h"
#include "support/env.h"
#include "support/fs.h"
#include "support/json_reader.h"
#include "support/text.h"
#include "support/utf16.h"
#include "support/uuid.h"

namespace settings {

namespace {

namespace json = support::json;

// Held across every load, change and save: an event written on a worker thread must never read a
// half-written file, or it would reset every preference and draw a new device_id.
std::mutex& preferences_mutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path preferences_path() {
    return app_data_dir() / "preferences.json";
}

// The values index kKeys and the seen array, so both lists must keep the same order. KeyCount is
// the array size and also means "name not found".
enum Key {
    UploadEnabled,
    UploadEndpoint,
    DeviceId,
    DeviceName,
    VoiceHotkey,
    VoiceAutoSend,
    KeyCount
};
constexpr std::array<std::string_view, KeyCount> kKeys = {"upload_enabled", "upload_endpoint",
                                                          "device_id",      "device_name",
                                                          "voice_hotkey",   "voice_auto_send"};

// All or nothing: a known key that is repeated or of the wrong type, or a missing upload_enabled,
// upload_endpoint or device_id, rejects the whole file. "upload_enabled": "yes" is a string and
// does so. The other three keys may be absent and keep their struct defaults.
std::optional<AppPreferences> parse_preferences(std::string_view bytes) {
    if (!support::is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    auto parsed = json::parse(bytes);
    const auto* root = std::get_if<json::Value>(&parsed);
    if (root == nullptr || root->kind != json::Kind::Object) {
        return std::nullopt;
    }
    AppPreferences prefs;
    std::array<bool, KeyCount> seen{};
    for (const auto& [name, value] : root->members) {
        size_t key = 0;
        while (key < KeyCount && kKeys[key] != name) {
            ++key;
        }
        // Unknown names are skipped here, and they disappear from the file at the next save, which
        // writes the six known keys only.
        if (key == KeyCount) {
            continue;
        }
        if (seen[key]) {
            return std::nullopt;
        }
        seen[key] = true;
        const bool is_flag = key == UploadEnabled || key == VoiceAutoSend;
        // After this check the switch can read boolean or text without looking at the kind again.
        if (value.kind != (is_flag ? json::Kind::Bool : json::Kind::String)) {
            return std::nullopt;
        }
        switch (key) {
            case UploadEnabled:
                prefs.upload_enabled = value.boolean;
                break;
            case UploadEndpoint:
                prefs.upload_endpoint = value.text;
                break;
            case DeviceId:
                prefs.device_id = value.text;
                break;
            case DeviceName:
                prefs.device_name = value.text;
                break;
            case VoiceHotkey:
                prefs.voice_hotkey = value.text;
                break;
            case VoiceAutoSend:
                prefs.voice_auto_send = value.boolean;
                break;
        }
    }
    if (!seen[UploadEnabled] || !seen[UploadEndpoint] || !seen[DeviceId]) {
        return std::nullopt;
    }
    return prefs;
}

// The folder is created first because app_data_dir only works out a path.
support::Status save_locked(const AppPreferences& prefs) {
    QWISP_TRY(support::create_dirs(app_data_dir()));
    return support::write_file_atomic(preferences_path(), serialize_preferences(prefs));
}

AppPreferences load_locked() {
    auto path = preferences_path();
    std::error_code ec;
    // With the error_code overload, a failed lookup counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(path, ec)) {
        if (auto bytes = support::read_file(path); bytes.ok()) {
            if (auto prefs = parse_preferences(*bytes)) {
                return *prefs;
            }
        }
    }
    // Saved at once so that the new device_id is the one later loads find. The caller gets these
    // defaults even if the save fails.
    AppPreferences fresh = default_preferences();
    (void)save_locked(fresh);
    return fresh;
}

}  // namespace

// The environment variable names the folder itself, with nothing appended. The last resort is
// relative to the current directory.
std::filesystem::path app_data_dir() {
    if (auto dir = support::env_text("DRAVEX_QWISP_APP_DATA_DIR")) {
        return support::path_from_utf8(*dir);
    }
    if (auto local = platform::known_folder(platform::KnownFolder::LocalAppData)) {
        return *local / "Dravex.qwisp";
    }
    return std::filesystem::path(".") / "Dravex.qwisp";
}

// The remaining fields keep their struct initializers: uploads on, no device name, F9, auto-send
// off.
AppPreferences default_preferences() {
    AppPreferences prefs;
    prefs.upload_endpoint = QWISP_INGEST_URL;
    prefs.device_id = support::uuid_v4();
    return prefs;
}

std::string default_voice_hotkey() {
    return "F9";
}

// Every key that parse_preferences requires must be written here, under the same name and type, or
// the next load would reject the file and start over with defaults. Strings go through
// json::quote; the flags are bare words.
std::string serialize_preferences(const AppPreferences& prefs) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = "{\n";
    out += "  \"upload_enabled\": " + std::string(flag(prefs.upload_enabled)) + ",\n";
    out += "  \"upload_endpoint\": " + json::quote(prefs.upload_endpoint) + ",\n";
    out += "  \"device_id\": " + json::quote(prefs.device_id) + ",\n";
    out += "  \"device_name\": " + json::quote(prefs.device_name) + ",\n";
    out += "  \"voice_hotkey\": " + json::quote(prefs.voice_hotkey) + ",\n";
    out += "  \"voice_auto_send\": " + std::string(flag(prefs.voice_auto_send)) + "\n";
    out += "}";
    return out;
}

AppPreferences load_preferences() {
    std::lock_guard lock(preferences_mutex());
    return load_locked();
}

support::Status save_preferences(const AppPreferences& prefs) {
    std::lock_guard lock(preferences_mutex());
    return save_locked(prefs);
}

// The change runs with the mutex held, and std::mutex is not recursive, so it must not call a
// getter or setter of this module.
support::Status internal::update_preferences(const std::function<void(AppPreferences&)>& change) {
    std::lock_guard lock(preferences_mutex());
    AppPreferences prefs = load_locked();
    change(prefs);
    return save_locked(prefs);
}

// A stored name of nothing but white space counts as none.
bool has_device_name() {
    return !support::trim(load_preferences().device_name).empty();
}
bool upload_enabled() {
    return load_preferences().upload_enabled;
}
bool voice_auto_send() {
    return load_preferences().voice_auto_send;
}

// Trims first, so a blank name is refused before the file is touched.
support::Status save_device_name(const std::string& name) {
    std::string trimmed = support::trim(name);
    if (trimmed.empty()) {
        return support::err("Device name cannot be empty");
    }
    return internal::update_preferences([&](AppPreferences& p) { p.device_name = trimmed; });
}

// An empty endpoint is accepted and stored, unlike an empty device name or hotkey.
support::Status set_upload_endpoint(const std::string& endpoint) {
    std::string trimmed = support::trim(endpoint);
    return internal::update_preferences([&](AppPreferences& p) { p.upload_endpoint = trimmed; });
}

support::Status set_upload_enabled(bool enabled) {
    return internal::update_preferences([&](AppPreferences& p) { p.upload_enabled = enabled; });
}

// Only emptiness is checked; any other text is stored as the hotkey, trimmed.
support::Status set_voice_hotkey(const std::string& key) {
    std::string trimmed = support::trim(key);
    if (trimmed.empty()) {
        return support::err("hotkey cannot be empty");
    }
    return internal::update_preferences([&](AppPreferences& p) { p.voice_hotkey = trimmed; });
}

support::Status set_voice_auto_send(bool enabled) {
    return internal::update_preferences([&](AppPreferences& p) { p.voice_auto_send = enabled; });
}

}  // namespace settings
