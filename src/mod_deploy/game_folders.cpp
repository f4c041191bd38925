/*
 * Works out which folders hold the game's mods and settings from environment overrides, the
 * system's known folders and the game's ini. Both searches try candidates in a fixed order and
 * return the first that fits, so moving a check changes which folder wins. An override comes first
 * and is returned without a look at the disk. Nothing is cached, and an empty result means that no
 * candidate was left.
 */
#include "mod_deploy/game_folders.h"

#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "support/text.h"
#include "support/utf16.h"

namespace mod_deploy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMakerFolder = "Dravex";
// Sits inside kMakerFolder under local application data, but directly under Documents.
constexpr const char* kGameFolder = "Dravex.trek";
constexpr const char* kIniFile = "Dravex.trek.ini";

std::optional<fs::path> env_path(const char* name) {
    if (auto v = platform::env_text(name)) {
        return support::path_from_utf8(*v);
    }
    return std::nullopt;
}

// Folds A to Z alone, so the locale has no say and bytes of non-ASCII characters must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The value of the first "userfolder" line; only that line counts, even when its value is empty.
std::optional<std::string> ini_user_folder(const fs::path& ini) {
    if (!is_file(ini)) {
        return std::nullopt;
    }
    auto text = platform::read_file(ini);
    // One bad byte discards the whole ini, as with a file saved as UTF-16 with its mark; the
    // search then goes on to the usual places.
    if (!text.ok() || !support::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    std::string_view rest = *text;
    // Left in place, the mark would become part of the first line's key and hide a "userfolder"
    // there.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line may lack a newline: npos + 1 wraps to 0, so without this case rest would
        // never shrink and the loop never end.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Split at the first '=', so a later one stays in the value. Section headings are not
        // tracked: the key counts under any of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos ||
            !ascii_iequals(support::trim_view(line.substr(0, eq)), "userfolder")) {
            continue;
        }
        std::string_view value = support::trim_view(line.substr(eq + 1));
        // Quotes go from each end separately, paired or not, and the second trim takes spaces they
        // enclosed: "  D:/Trek " in quotes gives D:/Trek.
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        value = support::trim_view(value);
        if (value.empty()) {
            return std::nullopt;
        }
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<fs::path> mods_from_ini(const fs::path& root) {
    auto value = ini_user_folder(root / kIniFile);
    if (!value) {
        return std::nullopt;
    }
    // The ini's text is UTF-8; a plain string would reach Windows in its ANSI code page.
    fs::path user = support::path_from_utf8(*value);
    // A relative value starts at the ini's own folder, not the working directory: "data" gives
    // root/data.
    if (!user.is_absolute()) {
        user = root / user;
    }
    // A user folder that is not there yields nothing, so find_mods_dir falls back to the usual
    // places.
    if (!is_folder(user)) {
        return std::nullopt;
    }
    if (is_folder(user / "mods")) {
        return user / "mods";
    }
    // With no mods folder in either place, an existing "current" decides where the new one
    // belongs.
    if (is_folder(user / "current")) {
        return user / "current" / "mods";
    }
    return user / "mods";
}

}  // namespace

bool is_folder(const fs::path& p) {
    std::error_code ec;
    // The error_code overload returns false on failure where the other would throw.
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> local_game_root() {
    auto base = env_path("DRAVEX_QWISP_TEST_DATA_LOCAL_DIR");
    // The override replaces only the base; kMakerFolder is still appended below.
    if (!base) {
        base = platform::known_folder(platform::KnownFolder::LocalAppData);
    }
    if (!base) {
        return std::nullopt;
    }
    return *base / kMakerFolder;
}

std::optional<fs::path> documents_game_root() {
    auto base = env_path("DRAVEX_QWISP_TEST_DOCUMENTS_DIR");
    if (!base) {
        base = platform::known_folder(platform::KnownFolder::Documents);
    }
    if (!base) {
        return std::nullopt;
    }
    return *base / kGameFolder;
}

std::optional<fs::path> default_mods_dir() {
    auto root = local_game_root();
    if (!root) {
        return std::nullopt;
    }
    return *root / kGameFolder / "current" / "mods";
}

std::optional<fs::path> find_mods_dir() {
    if (auto overridden = env_path("DRAVEX_QWISP_TEST_MODS_DIR")) {
        return overridden;
    }
    auto local = local_game_root();
    auto documents = documents_game_root();
    auto default_mods = default_mods_dir();
    if (local) {
        if (auto from_ini = mods_from_ini(*local)) {
            return from_ini;
        }
    }
    // Folders that exist are tried before any that would have to be created, so an existing mods
    // folder in Documents beats a missing default one.
    if (default_mods && is_folder(*default_mods)) {
        return default_mods;
    }
    if (documents && is_folder(*documents / "mods")) {
        return *documents / "mods";
    }
    // The game is installed but has not made its mods folder yet: the sync creates it.
    if (local && is_folder(*local / kGameFolder)) {
        // Set whenever local is, since both come from local_game_root.
        return default_mods;
    }
    if (local && is_file(*local / kIniFile)) {
        return default_mods;
    }
    if (documents && is_folder(*documents)) {
        return *documents / "mods";
    }
    return std::nullopt;
}

std::optional<fs::path> game_settings_dir() {
    if (auto overridden = env_path("DRAVEX_QWISP_TEST_SETTINGS_DIR")) {
        return overridden;
    }
    // The game keeps its settings in the usual places even when the ini moves its user folder.
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    // Asked for directly, so the overrides used by the two game roots do not reach this search.
    auto documents = platform::known_folder(platform::KnownFolder::Documents);
    std::optional<fs::path> local_settings;
    if (local) {
        local_settings = *local / kMakerFolder / kGameFolder / "current" / "settings";
        if (is_folder(*local_settings)) {
            return local_settings;
        }
    }
    if (documents && is_folder(*documents / kGameFolder / "settings")) {
        return *documents / kGameFolder / "settings";
    }
    // With neither folder present this is the local path, not yet existing, or nothing if local
    // application data is unknown.
    return local_settings;
}

}  // namespace mod_deploy
