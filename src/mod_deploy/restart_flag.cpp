#include "mod_deploy/restart_flag.h"

#include <chrono>
#include <system_error>

#include "mod_deploy/version.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/json_reader.h"
#include "support/text.h"
#include "support/time.h"

namespace mod_deploy {

namespace fs = std::filesystem;

namespace {

// Ours is one short line; anything much longer is not a flag we wrote, and is not read whole.
constexpr uint64_t kMaxFlagBytes = 4096;

// Exactly one synced_at_ms (a u64) and one mod_version (a string); other members are ignored.
std::optional<RestartFlag> parse_flag(std::string_view text) {
    auto parsed = support::json::parse(text);
    auto* root = std::get_if<support::json::Value>(&parsed);
    if (root == nullptr || root->kind != support::json::Kind::Object) {
        return std::nullopt;
    }
    const support::json::Value* synced = nullptr;
    const support::json::Value* version = nullptr;
    for (const auto& [key, value] : root->members) {
        const support::json::Value** slot = key == "synced_at_ms"  ? &synced
                                            : key == "mod_version" ? &version
                                                                   : nullptr;
        if (slot == nullptr) {
            continue;
        }
        if (*slot != nullptr) {
            return std::nullopt;
        }
        *slot = &value;
    }
    if (synced == nullptr || version == nullptr || synced->kind != support::json::Kind::Integer ||
        synced->integer_overflow || (synced->negative && synced->magnitude != 0) ||
        version->kind != support::json::Kind::String) {
        return std::nullopt;
    }
    return RestartFlag{synced->magnitude, version->text};
}

// A flag we cannot parse still counts from its file's time (an older build's, or one caught
// half-written).
std::optional<RestartFlag> legacy_flag(const fs::path& path) {
    // Through the platform: the C++ library of mingw-w64 keeps only whole seconds of a file time.
    platform::FileStatus st;
    if (platform::file_status(path, true, st) != 0) {
        return std::nullopt;
    }
    const int64_t ms = st.modified_ns / 1'000'000;
    if (ms < 0) {
        return std::nullopt;
    }
    return RestartFlag{static_cast<uint64_t>(ms), ""};
}

}  // namespace

std::string restart_flag_text(const RestartFlag& flag) {
    return "{\"synced_at_ms\":" + std::to_string(flag.synced_at_ms) +
           ",\"mod_version\":" + support::json::quote(flag.mod_version) + "}\n";
}

support::Status RestartFlagFile::write() {
    QWISP_TRY(platform::create_dirs(path_.parent_path()));
    const int64_t ms = support::unix_millis(clock_.utc_now());
    RestartFlag flag{ms < 0 ? 0 : static_cast<uint64_t>(ms), MOD_ARCHIVE_VERSION};
    // Put in place whole: a link or a pipe at the name is replaced, never written through or
    // waited on.
    return platform::write_file_atomic(path_, restart_flag_text(flag));
}

std::optional<RestartFlag> RestartFlagFile::read() const {
    if (!exists()) {
        return std::nullopt;
    }
    auto read = platform::read_regular_file(path_, kMaxFlagBytes);
    if (!read.ok() || read->over_limit || !support::is_valid_utf8(read->bytes)) {
        return std::nullopt;
    }
    if (auto flag = parse_flag(support::trim_view(read->bytes))) {
        return flag;
    }
    return legacy_flag(path_);
}

bool RestartFlagFile::exists() const {
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

support::Status RestartFlagFile::clear() {
    if (!exists()) {
        return {};
    }
    std::error_code ec;
    if (!fs::remove(path_, ec) && ec) {
        return support::err(platform::os_error_text(ec));
    }
    return {};
}

void RestartFlagFile::notice_due(game_ready::GameReady& game) {
    if (!read()) {
        return;
    }
    // All three are asked whenever a flag exists; the process answers are cached.
    const bool running = game.game_process_running();
    const auto started_ms = game.game_start_time_ms();
    const auto reported_version = game.last_mod_version();
    if (!exists()) {
        return;
    }
    // The queries may have taken a while: decide on what the file says now.
    auto flag = read();
    if (!flag) {
        return;
    }
    const bool version_loaded =
        reported_version && !flag->mod_version.empty() && *reported_version == flag->mod_version;
    const bool restarted_since = running && started_ms && *started_ms >= flag->synced_at_ms;
    if (version_loaded || restarted_since) {
        (void)clear();
    }
}

fs::path restart_flag_path() {
    return settings::app_data_dir() / "restart_dravex.flag";
}

support::Status write_restart_flag() {
    return RestartFlagFile(restart_flag_path()).write();
}
std::optional<RestartFlag> read_restart_flag() {
    return RestartFlagFile(restart_flag_path()).read();
}
bool restart_flag_exists() {
    return RestartFlagFile(restart_flag_path()).exists();
}
support::Status clear_restart_flag() {
    return RestartFlagFile(restart_flag_path()).clear();
}
void restart_notice_due() {
    RestartFlagFile(restart_flag_path()).notice_due(game_ready::instance());
}

}  // namespace mod_deploy
