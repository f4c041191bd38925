#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/uuid.h"
#include "settings/internal.h"
#include "support/app_log.h"
#include "support/json_reader.h"
#include "support/text.h"
#include "support/utf16.h"

namespace settings {

namespace {

namespace json = support::json;

constexpr const char* kLogTarget = "app_lib::settings";
// Far more than any preferences of ours take; a larger file is taken for damaged, unread.
constexpr uint64_t kMaxPreferencesBytes = 1024 * 1024;
// A file that does not parse is read again after each pause; it is damaged once it stays the
// same for kStableReads reads in a row, and unreadable for now when it never settles.
constexpr auto kRereadPause = std::chrono::milliseconds(50);
constexpr int kStableReads = 4;
constexpr int kRereads = 16;

// What this run knows of preferences.json. Every field is guarded by preferences_mutex().
struct Known {
    std::filesystem::path path;  // the file all of this is about
    // The record last read from or written to the file, and the file's stamp at that time: while
    // the stamp stays, the file is not read again. A stamp taken right after a write is not
    // trusted, as a rewrite within the same clock tick of the file system may keep it.
    std::optional<platform::FileStamp> stamp;
    bool stamp_settled = false;
    AppPreferences prefs;
    // Defaults for this run, drawn once, so that one run never gives two device ids.
    std::optional<AppPreferences> run_defaults;
    std::optional<std::string> unreadable;  // why the file that is there cannot be read
    std::string problem;                    // the problem last logged; empty while it is fine
};

// Held across every load, change and save (but not over a pause between two reads of a file that
// does not parse): an event written on a worker thread must never read a half-written file, or it
// would reset every preference and draw a new device_id.
std::mutex& preferences_mutex() {
    static std::mutex m;
    return m;
}

Known& known() {
    static Known k;
    return k;
}

std::filesystem::path preferences_path() {
    return app_data_dir() / "preferences.json";
}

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
        if (key == KeyCount) {
            continue;
        }
        if (seen[key]) {
            return std::nullopt;
        }
        seen[key] = true;
        const bool is_flag = key == UploadEnabled || key == VoiceAutoSend;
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

// File times come from a coarse clock (a tick of several milliseconds): a rewrite of the same
// size within that tick keeps size and times, so only an older stamp tells versions apart.
// Guarded by preferences_mutex().
const support::Clock* g_clock = &support::system_clock();
std::function<void(std::chrono::milliseconds)> g_reread_pause;  // tests only; empty: sleep

bool settled(const platform::FileStamp& stamp) {
    constexpr int64_t kTickNs = 100'000'000;
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(g_clock->utc_now().time_since_epoch())
            .count();
    return now_ns - std::max(stamp.modified_ns, stamp.changed_ns) > kTickNs;
}

void remember(Known& k, std::optional<platform::FileStamp> stamp, const AppPreferences& prefs) {
    k.stamp = stamp;
    k.stamp_settled = stamp && settled(*stamp);
    k.prefs = prefs;
    k.unreadable.reset();
    k.problem.clear();
}

// Logs a problem with the file once, not at every load while it lasts.
void report(Known& k, std::string problem) {
    if (problem != k.problem) {
        k.problem = problem;
        support::log_warn(kLogTarget, problem);
    }
}

const AppPreferences& run_defaults(Known& k) {
    if (!k.run_defaults) {
        k.run_defaults = default_preferences();
    }
    return *k.run_defaults;
}

support::Status save_locked(Known& k, const AppPreferences& prefs) {
    k.stamp.reset();
    QWISP_TRY(platform::create_dirs(app_data_dir()));
    QWISP_TRY(platform::write_file_atomic(k.path, serialize_preferences(prefs)));
    auto stamp = platform::file_stamp(k.path);
    remember(k, stamp ? std::optional(*stamp) : std::nullopt, prefs);
    return {};
}

// A file that cannot be read is left as it is: the defaults serve this run only, and nothing is
// uploaded, as the user may have switched uploads off.
AppPreferences unreadable(Known& k, const std::string& why) {
    k.stamp.reset();
    k.unreadable = why;
    report(k, "preferences.json cannot be read (" + why +
                  "); it is left as it is, defaults are used and nothing is uploaded until it can "
                  "be read");
    return run_defaults(k);
}

AppPreferences missing(Known& k) {
    k.unreadable.reset();
    const AppPreferences fresh = run_defaults(k);
    if (auto st = save_locked(k, fresh); !st.ok()) {
        report(k, "preferences.json cannot be written (" + st.error() +
                      "); defaults are used until it can be");
    }
    return fresh;
}

std::filesystem::path damaged_copy(const Known& k) {
    std::filesystem::path copy = k.path;
    copy += ".damaged";
    return copy;
}

// The damaged file is kept beside the new one (one copy, replaced the next time) so that nothing
// in it is lost; when it cannot be kept, the file is left alone.
AppPreferences damaged(Known& k, const std::string& what, const support::Status& kept) {
    if (!kept.ok()) {
        return unreadable(k, what + " and no copy of it could be kept: " + kept.error());
    }
    const AppPreferences fresh = run_defaults(k);
    if (auto st = save_locked(k, fresh); !st.ok()) {
        report(k, "preferences.json is damaged and cannot be replaced (" + st.error() +
                      "); defaults are used until it can be");
        return fresh;
    }
    support::log_warn(kLogTarget, "preferences.json was damaged (" + what +
                                      "); it was kept as preferences.json.damaged and replaced "
                                      "by defaults");
    return fresh;
}

AppPreferences damaged_content(Known& k, const platform::StampedBytes& file) {
    return damaged(k, "its content is damaged",
                   platform::write_file_atomic(damaged_copy(k), file.bytes));
}

// Never read: moved aside whole, as reading and parsing it would hold up every event written.
AppPreferences oversized(Known& k) {
    support::Status kept;
    if (platform::replace_file(k.path, damaged_copy(k)) != 0) {
        kept = platform::os_error(errno);
    }
    return damaged(k, "it is larger than " + std::to_string(kMaxPreferencesBytes) + " bytes", kept);
}

using PreferencesLock = std::unique_lock<std::mutex>;

Known& known_locked();

// Waits between two reads of a file that does not parse with the lock released: the pauses add
// up to most of a second, and event writes and the page's settings calls must not wait for them.
// Whatever another thread did meanwhile, the next read sees in the file.
void reread_pause(PreferencesLock& lock) {
    const auto pause = g_reread_pause;
    lock.unlock();
    if (pause) {
        pause(kRereadPause);
    } else {
        std::this_thread::sleep_for(kRereadPause);
    }
    lock.lock();
    known_locked();  // the data folder may have moved meanwhile (tests move it)
}

AppPreferences load_locked(Known& k, PreferencesLock& lock) {
    auto stamp = platform::file_stamp(k.path);
    if (!stamp) {
        if (stamp.error_code() == ENOENT || stamp.error_code() == ENOTDIR) {
            return missing(k);
        }
        return unreadable(k, stamp.error());
    }
    if (*stamp == k.stamp && k.stamp_settled) {
        return k.prefs;
    }
    if (stamp->size > kMaxPreferencesBytes) {
        return oversized(k);
    }
    auto file = platform::read_regular_file(k.path);
    if (!file.ok()) {
        return unreadable(k, file.error());
    }
    auto prefs = parse_preferences(file->bytes);
    // Another program saving the file in place (an editor) shows it cut short for a moment: it
    // is damaged only when it keeps reading the same, and still does not parse, across pauses.
    for (int reread = 0, stable = 0; !prefs; ++reread) {
        if (reread == kRereads) {
            return unreadable(k, "it keeps changing while it is read");
        }
        reread_pause(lock);
        auto again = platform::read_regular_file(k.path);
        if (!again.ok()) {
            return unreadable(k, again.error());
        }
        if (again->stamp.size > kMaxPreferencesBytes) {
            return oversized(k);
        }
        prefs = parse_preferences(again->bytes);
        const bool same = again->stamp == file->stamp && again->bytes == file->bytes;
        stable = same ? stable + 1 : 0;
        if (!prefs && stable == kStableReads) {
            return damaged_content(k, *again);
        }
        file = std::move(again);
    }
    remember(k, file->stamp, *prefs);
    return k.prefs;
}

// The run's knowledge, started afresh when the data folder moves (tests change it).
Known& known_locked() {
    Known& k = known();
    auto path = preferences_path();
    if (path != k.path) {
        k = Known{};
        k.path = std::move(path);
    }
    return k;
}

}  // namespace

std::filesystem::path app_data_dir() {
    if (auto dir = platform::env_text("DRAVEX_QWISP_APP_DATA_DIR")) {
        return support::path_from_utf8(*dir);
    }
    if (auto local = platform::known_folder(platform::KnownFolder::LocalAppData)) {
        return *local / "Dravex.qwisp";
    }
    return std::filesystem::path(".") / "Dravex.qwisp";
}

AppPreferences default_preferences() {
    AppPreferences prefs;
    prefs.upload_endpoint = QWISP_INGEST_URL;
    prefs.device_id = platform::uuid_v4();
    return prefs;
}

std::string default_voice_hotkey() {
    return "F9";
}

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
    PreferencesLock lock(preferences_mutex());
    return load_locked(known_locked(), lock);
}

support::Status save_preferences(const AppPreferences& prefs) {
    std::lock_guard lock(preferences_mutex());
    return save_locked(known_locked(), prefs);
}

support::Status internal::update_preferences(const std::function<void(AppPreferences&)>& change) {
    PreferencesLock lock(preferences_mutex());
    Known& k = known_locked();
    AppPreferences prefs = load_locked(k, lock);
    // A file that could not be read must not be replaced by defaults with one change on top.
    if (k.unreadable) {
        return support::err("preferences.json cannot be read: " + *k.unreadable);
    }
    change(prefs);
    return save_locked(k, prefs);
}

bool has_device_name() {
    return !support::trim(load_preferences().device_name).empty();
}
std::optional<AppPreferences> load_user_preferences() {
    PreferencesLock lock(preferences_mutex());
    Known& k = known_locked();
    AppPreferences prefs = load_locked(k, lock);
    if (k.unreadable) {
        return std::nullopt;
    }
    return prefs;
}

bool upload_enabled() {
    auto prefs = load_user_preferences();
    return prefs && prefs->upload_enabled;
}
bool voice_auto_send() {
    return load_preferences().voice_auto_send;
}

support::Status save_device_name(const std::string& name) {
    std::string trimmed = support::trim(name);
    if (trimmed.empty()) {
        return support::err("Device name cannot be empty");
    }
    return internal::update_preferences([&](AppPreferences& p) { p.device_name = trimmed; });
}

support::Status set_upload_endpoint(const std::string& endpoint) {
    std::string trimmed = support::trim(endpoint);
    return internal::update_preferences([&](AppPreferences& p) { p.upload_endpoint = trimmed; });
}

support::Status set_upload_enabled(bool enabled) {
    return internal::update_preferences([&](AppPreferences& p) { p.upload_enabled = enabled; });
}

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

test_hooks::ScopedClock::ScopedClock(const support::Clock& clock) {
    std::lock_guard lock(preferences_mutex());
    g_clock = &clock;
}

test_hooks::ScopedClock::~ScopedClock() {
    std::lock_guard lock(preferences_mutex());
    g_clock = &support::system_clock();
}

test_hooks::ScopedRereadPause::ScopedRereadPause(
    std::function<void(std::chrono::milliseconds)> pause) {
    std::lock_guard lock(preferences_mutex());
    g_reread_pause = std::move(pause);
}

test_hooks::ScopedRereadPause::~ScopedRereadPause() {
    std::lock_guard lock(preferences_mutex());
    g_reread_pause = nullptr;
}

}  // namespace settings
